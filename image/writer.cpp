#include "common/fail.h"
#include "image/image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

image_stream* open_stream = nullptr;

// Writes out the buffer; on failure keeps the unwritten rest and leaves errno.
bool drain(image_stream& image) {
    std::size_t done = 0;
    bool ok = true;
    while (done < image.used) {
        ssize_t n = write(image.fd, image.buffer + done, image.used - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    std::memmove(image.buffer, image.buffer + done, image.used - done);
    image.used -= done;
    return ok;
}

// Runs inside fail_with_path: a second failure has nowhere to go.
void drain_open_stream() {
    if (open_stream != nullptr)
        drain(*open_stream);
}

void flush_image(image_stream& image) {
    if (!drain(image))
        fail_with_path(image.path);
}

void write_bytes(image_stream& image, const unsigned char* data, std::size_t length) {
    while (length > 0) {
        if (image.used == IMAGE_BUFFER_SIZE)
            flush_image(image);
        std::size_t n = std::min(length, IMAGE_BUFFER_SIZE - image.used);
        std::memcpy(image.buffer + image.used, data, n);
        image.used += n;
        data += n;
        length -= n;
    }
}

int open_input(const char* host_path) {
    int fd = open(host_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail_with_path(host_path);
    return fd;
}

// Reads up to `want` bytes of the input into the free end of the image
// buffer, without counting them as buffered yet. Returns 0 at end of file.
std::size_t read_input(image_stream& image, int fd, std::size_t want, const char* host_path) {
    ssize_t n;
    do
        n = read(fd, image.buffer + image.used, want);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        fail_with_path(host_path);
    return static_cast<std::size_t>(n);
}

#ifdef ORV_HAVE_COPY_FILE_RANGE
// The 44-byte headers put an input's data off its page alignment in the
// image, and on ext4 a misaligned kernel copy of less than about a megabyte
// is slower than the buffer loop.
constexpr std::uint64_t KERNEL_COPY_MIN = std::uint64_t{1} << 20;

// Moves up to `size` bytes inside the kernel and returns how many moved. It
// stops at the first refusal, error or early end and leaves the rest to the
// buffered loop, which then tells a read error of the input from a write
// error of the image (copy_file_range's errno can't) and confirms an early
// end with read() (some file systems answer 0 for files that have data).
std::uint64_t copy_in_kernel(image_stream& image, int fd, std::uint64_t size) {
    flush_image(image);
    std::uint64_t moved = 0;
    while (moved < size) {
        ssize_t n = copy_file_range(fd, nullptr, image.fd, nullptr,
                                    static_cast<std::size_t>(size - moved), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        moved += static_cast<std::uint64_t>(n);
    }
    return moved;
}
#endif

// Copies exactly the `size` bytes the header promised and makes sure the file
// ends there: one that ends early or goes on would misplace every later
// entry. Each read asks for one byte more than is left. A regular file's
// read comes back short only at its end, so that usually proves the end
// without a further read; any other file is read until it returns 0.
void copy_exact(image_stream& image, int fd, std::uint64_t size, bool regular,
                const char* host_path) {
    static const char CHANGED[] = "file changed size while it was read";
#ifdef ORV_HAVE_COPY_FILE_RANGE
    if (size >= KERNEL_COPY_MIN)
        size -= copy_in_kernel(image, fd, size);
#endif
    for (;;) {
        if (image.used == IMAGE_BUFFER_SIZE)
            flush_image(image);
        std::size_t room = IMAGE_BUFFER_SIZE - image.used;
        std::size_t want = size < room ? static_cast<std::size_t>(size) + 1 : room;
        std::size_t n = read_input(image, fd, want, host_path);
        if (n > size || (n == 0 && size > 0))
            fail_with_path(host_path, CHANGED);
        image.used += n;
        size -= n;
        if (size == 0 && (n == 0 || (regular && n < want)))
            return;
    }
}

} // namespace

void open_image(image_stream& image, const char* path) {
    image.path = path;
    image.used = 0;
    image.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (image.fd < 0)
        fail_with_path(path);
    open_stream = &image;
    set_failure_flush(drain_open_stream);
}

void close_image(image_stream& image) {
    flush_image(image);
    open_stream = nullptr;
    set_failure_flush(nullptr);
    if (close(image.fd) != 0)
        fail_with_path(image.path);
    image.fd = -1;
}

std::uint64_t query_size(const char* host_path) {
    struct stat status;
    if (stat(host_path, &status) != 0)
        fail_with_path(host_path);
    return static_cast<std::uint64_t>(status.st_size);
}

void append_raw_file(image_stream& image, const char* host_path) {
    int fd = open_input(host_path);
    for (;;) {
        if (image.used == IMAGE_BUFFER_SIZE)
            flush_image(image);
        std::size_t n = read_input(image, fd, IMAGE_BUFFER_SIZE - image.used, host_path);
        if (n == 0)
            break;
        image.used += n;
    }
    close(fd);
}

void write_entry(image_stream& image, const char* host_path, std::string_view name,
                 std::string_view type) {
    std::printf("%s %.*s %.*s\n", host_path, static_cast<int>(name.size()), name.data(),
                static_cast<int>(type.size()), type.data());

    // Opening first and sizing the open file spares a second path lookup.
    // The outcome stays that of sizing first: a file that can't be sized
    // fails before its header, one that can't be opened after it.
    int fd = open(host_path, O_RDONLY | O_CLOEXEC);
    int open_error = errno;
    std::uint64_t size;
    bool regular = false;
    if (fd < 0) {
        size = query_size(host_path);
    } else {
        struct stat status;
        if (fstat(fd, &status) != 0)
            fail_with_path(host_path);
        size = static_cast<std::uint64_t>(status.st_size);
        regular = S_ISREG(status.st_mode);
    }
    if (size > MAX_ENTRY_SIZE) {
        errno = EFBIG;
        fail_with_path(host_path);
    }
    entry_header header = make_entry_header(name, type, static_cast<std::uint32_t>(size));
    write_bytes(image, header.bytes, ENTRY_HEADER_SIZE);

    if (fd < 0) {
        errno = open_error;
        fail_with_path(host_path);
    }
    copy_exact(image, fd, size, regular, host_path);
    close(fd);

    static const unsigned char ZEROS[3] = {};
    write_bytes(image, ZEROS, fill_length(size));
}

void write_end_record(image_stream& image) {
    entry_header record = make_end_record();
    write_bytes(image, record.bytes, ENTRY_HEADER_SIZE);
}
