// Where the system has no call that copies inside the kernel: nothing moves
// that way, and the buffered loops of the writer and the unpack do all the
// work.
#include "common/kernel_copy.h"

bool kernel_copy_available() {
    return false;
}

kernel_copy copy_in_kernel(int, int, std::uint64_t) {
    return {};
}

kernel_copy copy_by_range(int, int, std::uint64_t) {
    return {};
}

kernel_copy copy_range_at(int, std::uint64_t, int, std::uint64_t) {
    return {};
}

void start_output(int) {}

void release_reservation(int) {}
