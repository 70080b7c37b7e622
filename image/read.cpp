// Small reads of an image through the reader's buffers, and the faults
// that say where it is wrong.
#include "image/read.h"

#include "common/file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

const char PAST_THE_END[] = "runs past the end of the file";

// Serves `length` bytes at `offset` from `buffer`, refilling it from `offset`
// when they are not all there.
template <std::size_t capacity>
bool read_through(image_reader& reader, read_buffer<capacity>& buffer, std::uint64_t offset,
                  unsigned char* out, std::size_t length, image_fault& fault) {
    // A buffer with `used` 0 holds nothing, so it is refilled whatever its `start` is. With start
    // 1000 and used 65536 the bytes end at 66536: a 44-byte header at 66500 would end at 66544, so
    // the buffer is loaded again from 66500.
    if (offset < buffer.start || offset + length > buffer.start + buffer.used) {
        // Stops at the end of the image, since read_image_bytes takes a short read for a changed
        // file: at offset 900 of 1000 bytes, 100 are asked for. read_small has checked the range,
        // so the subtraction can't wrap.
        auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity, reader.length - offset));
        if (!read_image_bytes(reader, offset, buffer.bytes.data(), want, fault))
            return false;
        buffer.start = offset;
        buffer.used = want;
    }
    std::memcpy(out, buffer.bytes.data() + (offset - buffer.start), length);
    return true;
}

} // namespace

bool system_fault(image_fault& fault, int error) {
    fault = {error, {}};
    return false;
}

bool plain_fault(image_fault& fault, const std::string& what) {
    fault = {0, what};
    return false;
}

bool fault_at(image_fault& fault, std::uint64_t offset, const std::string& what) {
    // Nested with entry_fault this gives, say, "offset 4096: entry 3: non-zero fill byte".
    fault = {0, "offset " + std::to_string(offset) + ": " + what};
    return false;
}

std::string entry_fault(std::uint64_t number, const std::string& what) {
    return "entry " + std::to_string(number) + ": " + what;
}

std::uint64_t end_record_offset(const image_reader& reader) {
    // Needs an image of at least ENTRY_HEADER_SIZE bytes, or the unsigned subtraction wraps;
    // end_record_closes_file checks that before it calls this.
    return reader.length - ENTRY_HEADER_SIZE;
}

bool read_small(image_reader& reader, std::uint64_t offset, unsigned char* out, std::size_t length,
                bool dense, image_fault& fault) {
    // An entry whose size is a multiple of 4 has no fill, and asks for nothing here.
    if (length == 0)
        return true;
    if (offset + length > reader.length)
        return fault_at(fault, offset, PAST_THE_END);
    if (dense)
        return read_through(reader, reader.window, offset, out, length, fault);
    return read_through(reader, reader.far, offset, out, length, fault);
}

bool read_image_bytes(image_reader& reader, std::uint64_t offset, unsigned char* out,
                      std::size_t length, image_fault& fault) {
    moved_bytes n = read_at(reader.fd, offset, out, length);
    if (n.error != 0)
        return system_fault(fault, n.error);
    // No error but too few bytes: the length was taken when reading started, so the file has
    // shrunk since.
    if (n.count < length)
        fault = {0, std::string(FILE_CHANGED)};
    return n.count == length;
}

bool load_block(image_reader& reader, std::uint64_t offset, std::size_t length,
                image_fault& fault) {
    // Emptied first, as a failed read may have overwritten part of the bytes; held_in_block then
    // can't take them for what the block held before.
    reader.block.used = 0;
    if (!read_image_bytes(reader, offset, reader.block.bytes.data(), length, fault))
        return false;
    reader.block.start = offset;
    reader.block.used = length;
    return true;
}

const unsigned char* held_in_block(image_reader& reader, std::uint64_t offset, std::size_t length,
                                   image_fault& fault) {
    auto& block = reader.block;
    if (offset < block.start || offset + length > block.start + block.used) {
        // Near the end `whole` is only what is left: 100 bytes at offset 900 of 1000. A `length`
        // beyond that is still asked for in full, so it fails as a short read instead of returning
        // a pointer to fewer bytes than were wanted. The pointer is good until the block is next
        // loaded.
        const auto whole = static_cast<std::size_t>(
            std::min<std::uint64_t>(block.bytes.size(), reader.length - offset));
        if (!load_block(reader, offset, std::max(length, whole), fault))
            return nullptr;
    }
    return block.bytes.data() + (offset - block.start);
}

bool start_reading(image_reader& reader, int fd, image_fault& fault) {
    file_status status;
    if (int error = sys_status_of(fd, status))
        return system_fault(fault, error);
    if (status.directory)
        return system_fault(fault, EISDIR);
    std::uint64_t length = 0;
    if (int error = sys_seek_length(fd, length))
        return system_fault(fault, error);
    // The reader is changed only once every check has passed.
    reader.fd = fd;
    reader.length = length;
    reader.change_time = status.change_time;
    // Bytes buffered from an earlier descriptor must not be served for this one.
    reader.window.used = 0;
    reader.far.used = 0;
    return true;
}

bool unchanged_since_start(image_reader& reader, image_fault& fault) {
    file_status status;
    if (int error = sys_status_of(reader.fd, status))
        return system_fault(fault, error);
    // The change time also catches a rewrite that keeps the size. The size is compared for regular
    // files only, as elsewhere the status need not give the length that seeking gave.
    if (status.change_time != reader.change_time ||
        (status.regular && status.size != reader.length))
        return plain_fault(fault, std::string(FILE_CHANGED));
    return true;
}

std::string fault_reason(image_reader& reader, image_fault fault) {
    image_fault changed;
    // A change outranks the fault found. If the check itself fails with a system error,
    // `changed.error` is set and the first fault stands; a reader that never started has fd -1 and
    // is not checked.
    if (reader.fd >= 0 && !unchanged_since_start(reader, changed) && changed.error == 0)
        fault = changed;
    return fault.error != 0 ? std::string(std::strerror(fault.error)) : fault.what;
}
