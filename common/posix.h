// What the POSIX implementations of system.h and kernel_copy.h share.
#pragma once

#include "common/system.h"

#include <cerrno>
#include <cstddef>
#include <sys/types.h>

// A call's count, or its error, as the file layer takes them, so that one
// interrupted is made again by the same rule.
inline moved_bytes moved(ssize_t n) {
    return n < 0 ? moved_bytes{0, errno} : moved_bytes{static_cast<std::size_t>(n), 0};
}
