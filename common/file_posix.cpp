#include "common/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A system call that a signal interrupted is simply made again.
template <typename system_call> auto retry_interrupted(system_call call) {
    decltype(call()) result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

void fill_status(const struct stat& from, file_status& status) {
    status.size = static_cast<std::uint64_t>(from.st_size);
    status.regular = S_ISREG(from.st_mode);
    status.directory = S_ISDIR(from.st_mode);
    status.identity = {static_cast<std::uint64_t>(from.st_dev),
                       static_cast<std::uint64_t>(from.st_ino)};
}

} // namespace

void reserve_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", O_RDONLY); // takes the lowest free descriptor: fd
}

bool is_terminal(int fd) {
    return isatty(fd) == 1;
}

int open_input(const char* path) {
    return retry_interrupted([&] { return open(path, O_RDONLY | O_CLOEXEC); });
}

int open_output(const char* path, bool& created) {
    // The existing file first, then an exclusive create, tells which of the
    // two this run did. A name that comes and goes between the two gets a
    // few more tries before a plain create settles it.
    created = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = retry_interrupted([&] { return open(path, O_WRONLY | O_CLOEXEC); });
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            created = fd >= 0;
            return fd;
        }
    }
    return retry_interrupted([&] { return open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666); });
}

bool truncate_if_regular(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    return !S_ISREG(status.st_mode) || ftruncate(fd, 0) == 0;
}

bool remove_file(const char* path) {
    return unlink(path) == 0;
}

bool close_file(int fd) {
    return close(fd) == 0;
}

std::int64_t read_some(int fd, void* buffer, std::size_t length) {
    return retry_interrupted([&] { return read(fd, buffer, length); });
}

std::int64_t read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = retry_interrupted([&] {
            return pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        });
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
        ssize_t n = retry_interrupted([&] { return write(fd, in + written, length - written); });
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

bool status_by_path(const char* path, file_status& status) {
    struct stat from;
    if (stat(path, &from) != 0)
        return false;
    fill_status(from, status);
    return true;
}

bool status_of(int fd, file_status& status) {
    struct stat from;
    if (fstat(fd, &from) != 0)
        return false;
    fill_status(from, status);
    return true;
}

bool seek_length(int fd, std::uint64_t& length) {
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0)
        return false;
    length = static_cast<std::uint64_t>(end);
    return true;
}

#ifdef ORV_HAVE_COPY_FILE_RANGE
bool kernel_copy_available() {
    return true;
}

std::uint64_t copy_in_kernel(int in, int out, std::uint64_t size) {
    std::uint64_t moved = 0;
    while (moved < size) {
        ssize_t n = retry_interrupted([&] {
            return copy_file_range(in, nullptr, out, nullptr,
                                   static_cast<std::size_t>(size - moved), 0);
        });
        if (n <= 0)
            break;
        moved += static_cast<std::uint64_t>(n);
    }
    return moved;
}
#else
bool kernel_copy_available() {
    return false;
}

std::uint64_t copy_in_kernel(int, int, std::uint64_t) {
    return 0;
}
#endif
