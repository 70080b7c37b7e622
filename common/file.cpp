// What the file layer does the same way on every system, on top of the
// calls that each system's part provides.
#include "common/file.h"

#include <cerrno>

std::int64_t read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        std::int64_t n = read_some_at(fd, offset + done, out + done, length - done);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

bool write_all(int fd, const void* data, std::size_t length, std::size_t& written) {
    const auto* in = static_cast<const unsigned char*>(data);
    for (written = 0; written < length;) {
        std::int64_t n = write_some(fd, in + written, length - written);
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}
