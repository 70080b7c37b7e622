// Where the system has no call that copies inside the kernel, the buffered
// loops of the writer and the unpack do all the work. The copy from a
// stream's position is in kernel_copy_unavailable.cpp, as the tests' fake
// of the system has a kernel of its own for it and uses these as they are.
#include "common/kernel_copy.h"

kernel_copy copy_by_range(int, int, std::uint64_t) {
    return {};
}

kernel_copy copy_range_at(int, std::uint64_t, int, std::uint64_t) {
    return {};
}

void start_output(int) {}

void release_reservation(int) {}
