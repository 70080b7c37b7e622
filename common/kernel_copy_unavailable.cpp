// With kernel_copy_none.cpp, where the system has no call that copies
// inside the kernel: nothing moves that way.
#include "common/kernel_copy.h"

bool kernel_copy_available() {
    return false;
}

kernel_copy copy_in_kernel(int, int, std::uint64_t) {
    return {};
}
