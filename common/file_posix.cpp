#include "common/file.h"

#include <algorithm>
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
    status.character_device = S_ISCHR(from.st_mode);
    status.identity = {static_cast<std::uint64_t>(from.st_dev),
                       static_cast<std::uint64_t>(from.st_ino)};
    constexpr std::int64_t NANOSECONDS = 1000000000;
#if defined(ORV_HAVE_SPLICE) || defined(ORV_HAVE_COPY_FILE_RANGE)
    status.change_time = from.st_ctim.tv_sec * NANOSECONDS + from.st_ctim.tv_nsec;
#else
    status.change_time = from.st_ctime * NANOSECONDS;
#endif
}

} // namespace

char** utf8_arguments(int, char** argv) {
    return argv;
}

namespace {

// A descriptor that nothing can be written through: /dev/null opened read
// only, or, where /dev is empty, the read end of a pipe with no writer.
int unwritable_descriptor() {
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0)
        return fd;
    int ends[2];
    if (pipe(ends) != 0)
        return -1;
    close(ends[1]);
    return ends[0];
}

} // namespace

bool reserve_standard_descriptors() {
    bool closed[3];
    for (int fd = 0; fd <= 2; ++fd)
        closed[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
    if (!closed[0] && !closed[1] && !closed[2])
        return true;
    int spare = unwritable_descriptor();
    if (spare < 0)
        return false;
    for (int fd = 0; fd <= 2; ++fd)
        if (closed[fd] && fd != spare && dup2(spare, fd) != fd)
            return false;
    if (spare > 2)
        close(spare);
    return true;
}

bool is_terminal(int fd) {
    return isatty(fd) == 1;
}

int open_input(const char* path) {
    return retry_interrupted([&] { return open(path, O_RDONLY | O_CLOEXEC); });
}

int open_existing_output(const char* path) {
    return retry_interrupted([&] { return open(path, O_WRONLY | O_CLOEXEC); });
}

int create_new_output(const char* path) {
    return retry_interrupted(
        [&] { return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
}

bool read_link(const char* path, std::string& target) {
    char text[4096];
    ssize_t n = readlink(path, text, sizeof text);
    if (n < 0 || static_cast<std::size_t>(n) == sizeof text)
        return false;
    target.assign(text, static_cast<std::size_t>(n));
    return true;
}

bool truncate_if_regular(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    // An empty file is left alone: ext4 starts writing back, on close, any
    // file that was truncated to zero, which would make a new image wait
    // for its whole writeback.
    return !S_ISREG(status.st_mode) || status.st_size == 0 || ftruncate(fd, 0) == 0;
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

std::int64_t read_some_at(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
    return retry_interrupted([&] { return pread(fd, buffer, length, static_cast<off_t>(offset)); });
}

std::int64_t write_some(int fd, const void* data, std::size_t length) {
    return retry_interrupted([&] { return write(fd, data, length); });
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

namespace {

#ifdef ORV_HAVE_SPLICE
// Anything splice can't do for a kind of file it refuses with one of these
// before a byte has moved.
bool is_refusal(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}

// A 1 MiB pipe moves pages a third faster on ext4 than the small one that
// copy_file_range uses inside the kernel.
constexpr int SPLICE_PIPE_SIZE = 1 << 20;

struct splice_pipe {
    bool tried = false;
    int read_end = -1;
    int write_end = -1;
};
splice_pipe the_pipe;

// Made on first use; false, for good, where it can't be made at full size.
bool open_pipe() {
    if (!the_pipe.tried) {
        the_pipe.tried = true;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return false;
        if (fcntl(ends[1], F_SETPIPE_SZ, SPLICE_PIPE_SIZE) < SPLICE_PIPE_SIZE) {
            close(ends[0]);
            close(ends[1]);
            return false;
        }
        the_pipe.read_end = ends[0];
        the_pipe.write_end = ends[1];
    }
    return the_pipe.read_end >= 0;
}

// Takes `count` bytes out of the pipe by read and write, for an output that
// refuses splice; true when they all reached it.
bool write_from_pipe(int out, std::size_t count, kernel_copy& copy) {
    unsigned char buffer[64 * 1024];
    while (count > 0) {
        ssize_t n = retry_interrupted(
            [&] { return read(the_pipe.read_end, buffer, std::min(count, sizeof buffer)); });
        std::size_t written = 0;
        if (n <= 0 || !write_all(out, buffer, static_cast<std::size_t>(n), written)) {
            copy.write_error = n <= 0 ? EIO : errno;
            return false;
        }
        copy.moved += written;
        count -= written;
    }
    return true;
}

// What is left in the pipe after a failure must never reach a later output.
// The next copy makes a new pipe.
void discard_pipe() {
    close(the_pipe.read_end);
    close(the_pipe.write_end);
    the_pipe = {};
}

// Moves `count` bytes from the pipe to `out`; false, with the error set, if
// they can't all go.
bool splice_out(int out, std::size_t count, kernel_copy& copy) {
    while (count > 0) {
        ssize_t n = retry_interrupted(
            [&] { return splice(the_pipe.read_end, nullptr, out, nullptr, count, 0); });
        if (n < 0 && is_refusal(errno) && write_from_pipe(out, count, copy))
            return true;
        if (n <= 0) {
            if (copy.write_error == 0)
                copy.write_error = n == 0 ? EIO : errno;
            discard_pipe();
            return false;
        }
        copy.moved += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// False where splice refused the input before anything moved.
bool splice_through_pipe(int in, int out, std::uint64_t size, kernel_copy& copy) {
    while (copy.moved < size) {
        auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - copy.moved, SPLICE_PIPE_SIZE));
        ssize_t n = retry_interrupted(
            [&] { return splice(in, nullptr, the_pipe.write_end, nullptr, want, 0); });
        if (n < 0 && is_refusal(errno) && copy.moved == 0)
            return false;
        if (n < 0)
            copy.read_error = errno;
        if (n > 0 && between_splices != nullptr)
            between_splices(in);
        if (n <= 0 || !splice_out(out, static_cast<std::size_t>(n), copy))
            return true;
    }
    return true;
}
#endif

} // namespace

void (*between_splices)(int in) = nullptr;

bool kernel_copy_available() {
#if defined(ORV_HAVE_SPLICE) || defined(ORV_HAVE_COPY_FILE_RANGE)
    return true;
#else
    return false;
#endif
}

kernel_copy copy_by_range([[maybe_unused]] int in, [[maybe_unused]] int out,
                          [[maybe_unused]] std::uint64_t size) {
    kernel_copy copy;
#ifdef ORV_HAVE_COPY_FILE_RANGE
    while (copy.moved < size) {
        ssize_t n = retry_interrupted([&] {
            return copy_file_range(in, nullptr, out, nullptr,
                                   static_cast<std::size_t>(size - copy.moved), 0);
        });
        if (n <= 0)
            break;
        copy.moved += static_cast<std::uint64_t>(n);
    }
#endif
    return copy;
}

kernel_copy copy_in_kernel([[maybe_unused]] int in, [[maybe_unused]] int out,
                           [[maybe_unused]] std::uint64_t size) {
    kernel_copy copy;
#ifdef ORV_HAVE_SPLICE
    if (open_pipe() && splice_through_pipe(in, out, size, copy))
        return copy;
#endif
    return copy_by_range(in, out, size);
}
