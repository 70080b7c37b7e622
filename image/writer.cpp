#include "image/writer.h"

#include "common/fail.h"
#include "common/file.h"
#include "common/kernel_copy.h"
#include "common/output.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The stream that a failure must flush before the process ends.
image_stream* open_stream = nullptr;

// Fill, and what goes over an end record that must not stand.
const unsigned char ZEROS[ENTRY_HEADER_SIZE] = {};

// The file is made longer than it must be by this much at a time, in zeros
// that take no space on most file systems, so that it grows by one call per
// this many bytes written, not one per write.
constexpr std::uint64_t RUNWAY = std::uint64_t{8} << 20;

// Makes the file at least 44 bytes longer than it will be once `count` more
// bytes are written: the zeros there end it in no end record, whatever
// those bytes are, until they are cut off. Below a file-size limit, fewer
// bytes may have that room: `count` is cut to as many as have it, halving
// it until the file takes the length, and the image goes on as far as the
// limit less 44 bytes. An error means room for none.
int make_room(image_stream& image, std::uint64_t& count) {
    const std::uint64_t room = image.length - std::min(image.length, image.at + ENTRY_HEADER_SIZE);
    if (!image.regular || count <= room)
        return 0;
    if (cut_file(image.fd, image.at + count + ENTRY_HEADER_SIZE + RUNWAY) == 0) {
        image.length = image.at + count + ENTRY_HEADER_SIZE + RUNWAY;
        return 0;
    }
    int error = 0;
    for (std::uint64_t fits = count; fits > room; fits /= 2) {
        const std::uint64_t length = image.at + fits + ENTRY_HEADER_SIZE;
        if ((error = cut_file(image.fd, length)) == 0) {
            image.length = length;
            count = fits;
            return 0;
        }
    }
    count = room;
    return room > 0 ? 0 : error;
}

// Counts `count` bytes as written, `data` being the last of them.
void note_written(image_stream& image, const unsigned char* data, std::size_t count) {
    auto& last = image.last;
    if (count >= last.size()) {
        std::memcpy(last.data(), data + count - last.size(), last.size());
    } else {
        std::memmove(last.data(), last.data() + count, last.size() - count);
        std::memcpy(last.data() + last.size() - count, data, count);
    }
    image.at += count;
}

// Writes out the buffer; on failure keeps the unwritten rest and returns
// the error.
int drain(image_stream& image) {
    while (image.used > 0) {
        std::uint64_t count = image.used;
        if (int error = make_room(image, count))
            return error;
        moved_bytes written =
            write_all(image.fd, image.buffer.data(), static_cast<std::size_t>(count));
        note_written(image, image.buffer.data(), written.count);
        std::memmove(image.buffer.data(), image.buffer.data() + written.count,
                     image.used - written.count);
        image.used -= written.count;
        if (written.error != 0)
            return written.error;
    }
    return 0;
}

// Whether the bytes written so far may end as an end record does: where
// the last of them can't be read back, they may.
bool may_end_in_end_record(const image_stream& image) {
    const entry_header record = make_end_record();
    return image.at >= ENTRY_HEADER_SIZE &&
           (!image.last_known ||
            std::memcmp(image.last.data(), record.bytes, ENTRY_HEADER_SIZE) == 0);
}

// Cuts the file where the image's bytes end: off go the zeros kept past
// them and whatever an image that was there held further on.
int cut_at_end(const image_stream& image) {
    return image.regular ? cut_file(image.fd, image.at) : 0;
}

// The same for an image left partial, whose bytes must not end in what
// lists as an end record: where they would, 44 zero bytes follow them. A
// file where even those can't be written keeps the zeros at its end.
void cut_partial_image(const image_stream& image) {
    if (!image.regular)
        return;
    std::uint64_t end = image.at;
    if (may_end_in_end_record(image)) {
        if (write_all_at(image.fd, end, ZEROS, ENTRY_HEADER_SIZE).error != 0)
            return;
        end += ENTRY_HEADER_SIZE;
    }
    cut_file(image.fd, end);
}

// Runs on the way out of a failure, and leaves the image as far as it was
// written: what the stream holds is written out, the file is cut where
// those bytes end, and what the kernel copy reserved past the end is given
// back. A second failure has nowhere to go.
void leave_partial_image() {
    if (open_stream != nullptr) {
        drain(*open_stream);
        cut_partial_image(*open_stream);
        release_reservation(open_stream->fd);
    }
}

void flush_image(image_stream& image) {
    if (int error = drain(image))
        fail_with_path(image.path, error);
}

void write_bytes(image_stream& image, const unsigned char* data, std::size_t length) {
    while (length > 0) {
        if (image.used == image.buffer.size())
            flush_image(image);
        std::size_t n = std::min(length, image.buffer.size() - image.used);
        std::memcpy(image.buffer.data() + image.used, data, n);
        image.used += n;
        data += n;
        length -= n;
    }
}

int open_input_or_fail(const char* host_path) {
    opened_file input = open_input(host_path);
    if (input.error != 0)
        fail_with_path(host_path, input.error);
    return input.fd;
}

// Reads up to `want` bytes of the input into the free end of the image
// buffer, without counting them as buffered yet. Returns 0 at end of file.
std::size_t read_input(image_stream& image, int fd, std::size_t want, const char* host_path) {
    moved_bytes n = read_some(fd, image.buffer.data() + image.used, want);
    if (n.error != 0)
        fail_with_path(host_path, n.error);
    return n.count;
}

// Counts what a kernel copy moved from the input's start as written; its
// last bytes are read back from the input, which the check that follows
// shows unchanged.
void note_copied(image_stream& image, int fd, std::uint64_t moved) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(moved, ENTRY_HEADER_SIZE));
    unsigned char tail[ENTRY_HEADER_SIZE];
    image.at += moved - count;
    if (read_at(fd, moved - count, tail, count).count != count)
        image.last_known = false;
    note_written(image, tail, count);
}

// Moves what the kernel can of the input straight into the image, after the
// bytes buffered before it; returns how many moved. The kernel hands on the
// input's cached pages, not copies of them: an input cut meanwhile would
// leave zeros it never held in the image, so it must be shown unchanged
// since `before` was taken.
std::uint64_t copy_inside_kernel(image_stream& image, int fd, const file_status& before,
                                 const char* host_path) {
    flush_image(image);
    std::uint64_t count = before.size;
    if (int error = make_room(image, count))
        fail_with_path(image.path, error);
    kernel_copy copy = copy_in_kernel(fd, image.fd, count);
    note_copied(image, fd, copy.moved);
    if (copy.read_error != 0)
        fail_with_path(host_path, copy.read_error);
    if (copy.write_error != 0)
        fail_with_path(image.path, copy.write_error);
    file_status after;
    if (int error = sys_status_of(fd, after))
        fail_with_path(host_path, error);
    if (before.regular && (after.size != before.size || after.change_time != before.change_time)) {
        image.last_known = false;
        fail_with_reason(host_path, FILE_CHANGED_SIZE);
    }
    return copy.moved;
}

// Says why the input's bytes were not as many as its size: it changed, or,
// where it is still as it was, the size is not what reading it gives.
[[noreturn]] void fail_size_mismatch(int fd, const file_status& before, const char* host_path) {
    file_status after;
    const bool unchanged = sys_status_of(fd, after) == 0 && after.size == before.size &&
                           after.change_time == before.change_time;
    fail_with_reason(host_path, !before.regular || unchanged ? SIZE_NOT_KNOWN : FILE_CHANGED_SIZE);
}

// Copies exactly the `size` bytes the header promised and makes sure the file
// ends there: one that ends early or goes on would misplace every later
// entry. Each read asks for one byte more than is left. A regular file's
// read comes back short only at its end, so that usually proves the end
// without a further read; any other file is read until it returns 0.
void copy_exact(image_stream& image, int fd, const file_status& status, const char* host_path) {
    std::uint64_t size = status.size;
    const bool regular = status.regular;
    if (size >= KERNEL_COPY_MIN && kernel_copy_available())
        size -= copy_inside_kernel(image, fd, status, host_path);
    for (;;) {
        if (image.used == image.buffer.size())
            flush_image(image);
        std::size_t room = image.buffer.size() - image.used;
        std::size_t want = size < room ? static_cast<std::size_t>(size) + 1 : room;
        std::size_t n = read_input(image, fd, want, host_path);
        if (n > size || (n == 0 && size > 0))
            fail_size_mismatch(fd, status, host_path);
        image.used += n;
        size -= n;
        if (size == 0 && (n == 0 || (regular && n < want)))
            return;
    }
}

// Sizes the input as the file system reports it and opens it. Opening first
// and sizing the open file spares a second path lookup; the outcome stays
// that of sizing first: a file that can't be sized fails here, one that
// can't be opened only after its header (`input` then holds the error).
file_status size_and_open(const char* host_path, opened_file& input) {
    file_status status;
    input = open_input(host_path);
    if (input.error != 0)
        status.size = query_size(host_path);
    else if (int error = sys_status_of(input.fd, status))
        fail_with_path(host_path, error);
    if (status.size > MAX_ENTRY_SIZE)
        fail_with_path(host_path, EFBIG);
    return status;
}

// Leaves the file system as it was: an image this run made goes again.
void give_up_image(image_stream& image) {
    open_stream = nullptr;
    // Closed first: Windows removes no file that is open. It goes anyway.
    (void)sys_close_file(image.fd);
    if (!image.created.empty())
        (void)sys_remove_file(image.created.c_str()); // what is said is the failure
}

[[noreturn]] void refuse_image(image_stream& image, std::string_view reason) {
    give_up_image(image);
    fail_with_reason(image.path, reason);
}

const char OVERWRITE[] = "image would overwrite an input file";

// The check of an image this run created, on an input just opened; the
// input is closed before the image goes, for the reason above.
void refuse_if_image(image_stream& image, int fd, const file_status& input) {
    if (!image.created.empty() && same_file(input.identity, image.identity)) {
        (void)sys_close_file(fd); // an input, only read
        refuse_image(image, OVERWRITE);
    }
}

// Progress lines go to standard output and failure lines to standard error:
// an image that is one of them would take those lines in among its bytes. A
// character device (a terminal, /dev/null) keeps nothing to be damaged.
std::string_view standard_stream_of(const file_status& opened) {
    constexpr struct {
        int fd;
        std::string_view reason;
    } STREAMS[] = {{STDOUT_FD, SAME_AS_STANDARD_OUTPUT},
                   {STDERR_FD, "image is the same file as standard error"}};
    for (const auto& stream : STREAMS) {
        file_status status;
        if (!opened.character_device && sys_status_of(stream.fd, status) == 0 &&
            same_file(status.identity, opened.identity))
            return stream.reason;
    }
    return {};
}

// A file that was there ends in its old end record until the new one is
// written over it, so a build that dies meanwhile, by a signal or at a
// file-size limit, would leave what lists as a sound image. Zeros over its
// last 44 bytes, before the new image's first byte, end it in none. Cutting
// those bytes off would bare the end record of an image stored as its last
// entry; cutting the whole file costs more than writing in place, and is
// left for where the zeros can't be written (the end lies past a file-size
// limit, or a file system that copies on write is full).
int spoil_old_end_record(image_stream& image) {
    if (!image.regular || image.length < ENTRY_HEADER_SIZE)
        return 0;
    if (write_all_at(image.fd, image.length - ENTRY_HEADER_SIZE, ZEROS, ENTRY_HEADER_SIZE).error ==
        0)
        return 0;
    image.length = 0;
    return cut_file(image.fd, 0);
}

// An image that was there is checked against every input before a byte of
// it is written, on the file that is open, so no link swapped in meanwhile
// can turn the writes onto an input.
void refuse_if_an_input(image_stream& image, const std::vector<const char*>& inputs) {
    for (const char* input : inputs) {
        file_status status;
        if (sys_status_by_path(input, status) == 0 && same_file(status.identity, image.identity))
            refuse_image(image, OVERWRITE);
    }
}

// An image written over a device would leave the device's old bytes behind
// it, perhaps an older image that lists as sound; and a slip of the first
// argument would write over a disk.
const char BLOCK_DEVICE[] = "is a block device: build the image in a file, then copy it to the "
                            "device";

// Looked at before the device is opened, and again once it is, for a name
// swapped meanwhile.
void refuse_block_device(const char* path) {
    file_status status;
    if (sys_status_by_path(path, status) == 0 && status.block_device)
        fail_with_reason(path, BLOCK_DEVICE);
}

} // namespace

void open_image(image_stream& image, const char* path, const std::vector<const char*>& inputs) {
    image.path = path;
    image.used = 0;
    refuse_block_device(path);
    opened_file output = open_output(path, image.created);
    if (output.error != 0)
        fail_with_path(path, output.error);
    image.fd = output.fd;
    file_status opened;
    if (int error = sys_status_of(image.fd, opened)) {
        give_up_image(image);
        fail_with_path(path, error);
    }
    image.identity = opened.identity;
    image.regular = opened.regular;
    image.at = 0;
    image.length = opened.size;
    image.last = {};
    image.last_known = true;
    if (opened.block_device)
        refuse_image(image, BLOCK_DEVICE);
    if (const std::string_view reason = standard_stream_of(opened); !reason.empty())
        refuse_image(image, reason);
    if (image.created.empty())
        refuse_if_an_input(image, inputs);
    if (int error = spoil_old_end_record(image))
        fail_with_path(path, error);
    start_output(image.fd);
    static const bool registered = std::atexit(leave_partial_image) == 0;
    (void)registered;
    open_stream = &image;
}

void close_image(image_stream& image) {
    flush_image(image);
    if (int error = cut_at_end(image))
        fail_with_path(image.path, error);
    release_reservation(image.fd);
    open_stream = nullptr;
    if (int error = sys_close_file(image.fd))
        fail_with_path(image.path, error);
    image.fd = -1;
}

std::uint64_t query_size(const char* host_path) {
    file_status status;
    if (int error = sys_status_by_path(host_path, status))
        fail_with_path(host_path, error);
    return status.size;
}

void append_raw_file(image_stream& image, const char* host_path) {
    int fd = open_input_or_fail(host_path);
    file_status status;
    if (!image.created.empty() && sys_status_of(fd, status) == 0)
        refuse_if_image(image, fd, status);
    for (;;) {
        if (image.used == image.buffer.size())
            flush_image(image);
        std::size_t n = read_input(image, fd, image.buffer.size() - image.used, host_path);
        if (n == 0)
            break;
        image.used += n;
    }
    (void)sys_close_file(fd); // an input, read to its end
}

void write_entry(image_stream& image, const char* host_path, std::string_view name,
                 std::string_view type) {
    std::string line;
    progress_line(line, host_path, name, type);
    print_line(line, true);

    opened_file input;
    file_status status = size_and_open(host_path, input);
    if (input.error == 0)
        refuse_if_image(image, input.fd, status);
    entry_header header = make_entry_header(name, type, static_cast<std::uint32_t>(status.size));
    write_bytes(image, header.bytes, ENTRY_HEADER_SIZE);
    if (input.error != 0)
        fail_with_path(host_path, input.error);
    copy_exact(image, input.fd, status, host_path);
    // Every byte is in hand: closing an input can lose nothing.
    (void)sys_close_file(input.fd);

    write_bytes(image, ZEROS, fill_length(status.size));
}

void write_end_record(image_stream& image) {
    entry_header record = make_end_record();
    write_bytes(image, record.bytes, ENTRY_HEADER_SIZE);
}
