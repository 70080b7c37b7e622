// Where the system has no call that copies inside the kernel, the buffered
// loop of the writer does all the work.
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
