// Reading an image: small reads through two buffers, the checks of every
// byte outside the data, and the walk from the first header, which
// search.cpp finds, to the end record.
#include "image/reader.h"

#include "common/file.h"
#include "image/search.h"

#include <cerrno>
#include <cstring>

namespace {

const char PAST_THE_END[] = "runs past the end of the file";

// Serves `length` bytes at `offset` from `buffer`, refilling it from `offset`
// when they are not all there.
template <std::size_t capacity>
bool read_through(image_reader& reader, read_buffer<capacity>& buffer, std::uint64_t offset,
                  unsigned char* out, std::size_t length, image_fault& fault) {
    // An emptied buffer has used == 0, so a request for one byte or more fails this test and leads
    // to a read.
    if (offset < buffer.start || offset + length > buffer.start + buffer.used) {
        // read_small has bounded the request by reader.length, so the subtraction can't wrap, and
        // want covers length as long as length is within capacity.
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

// A name or type field: text, then NUL to the end, the last byte NUL.
bool check_field(const unsigned char* field, std::size_t width, std::uint64_t field_offset,
                 std::uint64_t number, const std::string& label, image_fault& fault) {
    // Tested first because the memchr below then surely finds a NUL, which the loop needs as its
    // start. An empty field has it at byte 0, so the whole width must be zero.
    if (field[width - 1] != 0)
        return fault_at(fault, field_offset + width - 1,
                        entry_fault(number, label + " field not terminated"));
    const auto* nul = static_cast<const unsigned char*>(std::memchr(field, 0, width));
    for (const unsigned char* byte = nul; byte < field + width; ++byte)
        if (*byte != 0)
            return fault_at(fault, field_offset + static_cast<std::uint64_t>(byte - field),
                            entry_fault(number, label + " field not zero after its end"));
    return true;
}

bool check_fill(image_reader& reader, std::uint64_t fill_at, std::uint32_t size,
                std::uint64_t number, image_fault& fault) {
    unsigned char fill[3];
    const std::size_t fill_size = fill_length(size);
    // After 65536 bytes of data or more the fill is read through far, whose refill also takes in
    // the next header: for size 65537, 3 bytes of fill and then 44 of header. With no fill,
    // read_small returns at once and reads nothing.
    if (!read_small(reader, fill_at, fill, fill_size, size < READ_WINDOW_SIZE, fault))
        return false;
    for (std::size_t i = 0; i < fill_size; ++i)
        if (fill[i] != 0)
            return fault_at(fault, fill_at + i, entry_fault(number, "non-zero fill byte"));
    return true;
}

bool check_end_record(image_reader& reader, image_fault& fault) {
    const std::uint64_t end = end_record_offset(reader);
    unsigned char record[ENTRY_HEADER_SIZE];
    if (!read_small(reader, end, record, ENTRY_HEADER_SIZE, true, fault))
        return false;
    // Starts after the magic, which the search compared with END_MAGIC before the walk began.
    for (std::size_t i = MAGIC_SIZE; i < ENTRY_HEADER_SIZE; ++i)
        if (record[i] != 0)
            return fault_at(fault, end + i, "end record: non-zero byte");
    return true;
}

std::string field_text(const unsigned char* field, std::size_t width) {
    const char* begin = reinterpret_cast<const char*>(field);
    return std::string(begin, strnlen(begin, width));
}

} // namespace

// Like the two functions after it, returns false in every case, so a check can set the fault and
// leave in one return statement.
bool system_fault(image_fault& fault, int error) {
    fault = {error, {}};
    return false;
}

bool plain_fault(image_fault& fault, const std::string& what) {
    fault = {0, what};
    return false;
}

bool fault_at(image_fault& fault, std::uint64_t offset, const std::string& what) {
    fault = {0, "offset " + std::to_string(offset) + ": " + what};
    return false;
}

std::string entry_fault(std::uint64_t number, const std::string& what) {
    return "entry " + std::to_string(number) + ": " + what;
}

// Needs a length of at least 44, or the subtraction wraps; end_record_closes_file in the search
// makes sure of that before a walk starts.
std::uint64_t end_record_offset(const image_reader& reader) {
    return reader.length - ENTRY_HEADER_SIZE;
}

bool read_small(image_reader& reader, std::uint64_t offset, unsigned char* out, std::size_t length,
                bool dense, image_fault& fault) {
    if (length == 0)
        return true;
    if (offset + length > reader.length)
        return fault_at(fault, offset, PAST_THE_END);
    // The choice of buffer affects what a read costs, not which bytes come back, so dense may be a
    // rough guess.
    if (dense)
        return read_through(reader, reader.window, offset, out, length, fault);
    return read_through(reader, reader.far, offset, out, length, fault);
}

bool read_image_bytes(image_reader& reader, std::uint64_t offset, unsigned char* out,
                      std::size_t length, image_fault& fault) {
    moved_bytes n = read_at(reader.fd, offset, out, length);
    if (n.error != 0)
        return system_fault(fault, n.error);
    if (n.count < length)
        fault = {0, std::string(FILE_CHANGED)};
    return n.count == length;
}

bool load_block(image_reader& reader, std::uint64_t offset, std::size_t length,
                image_fault& fault) {
    // Emptied before the read, so that after a failure part-way the block does not claim bytes it
    // no longer holds.
    reader.block.used = 0;
    if (!read_image_bytes(reader, offset, reader.block.bytes.data(), length, fault))
        return false;
    reader.block.start = offset;
    reader.block.used = length;
    return true;
}

bool start_reading(image_reader& reader, int fd, image_fault& fault) {
    file_status status;
    if (int error = status_of(fd, status))
        return system_fault(fault, error);
    if (status.directory)
        return system_fault(fault, EISDIR);
    std::uint64_t length = 0;
    if (int error = seek_length(fd, length))
        return system_fault(fault, error);
    reader.fd = fd;
    reader.length = length;
    reader.change_time = status.change_time;
    // If the reader served another file before, buffers left filled could answer with that file's
    // bytes at the same offsets.
    reader.window.used = 0;
    reader.far.used = 0;
    return true;
}

bool unchanged_since_start(image_reader& reader, image_fault& fault) {
    file_status status;
    if (int error = status_of(reader.fd, status))
        return system_fault(fault, error);
    // The size is compared for a regular file only; the length of anything else came from
    // seek_length alone.
    if (status.change_time != reader.change_time ||
        (status.regular && status.size != reader.length))
        return plain_fault(fault, std::string(FILE_CHANGED));
    return true;
}

bool start_walk(image_reader& reader, entry_walk& walk, const leading_entries& leading,
                image_fault& fault) {
    walk = {};
    walk.image_length = reader.length;
    if (!find_start(reader, leading, walk.first_header, fault))
        return false;
    // With previous equal to at, the first distance is 0, so the first header is read through the
    // window.
    walk.at = walk.previous = walk.first_header;
    return true;
}

walk_step next_entry(image_reader& reader, entry_walk& walk, image_entry& entry,
                     image_fault& fault) {
    // walk.at does not move here, so a further call checks the end record again instead of running
    // past it.
    if (walk.at == end_record_offset(reader))
        return check_end_record(reader, fault) ? walk_step::end : walk_step::fault;
    unsigned char header[ENTRY_HEADER_SIZE];
    if (!read_small(reader, walk.at, header, ENTRY_HEADER_SIZE,
                    walk.at - walk.previous < READ_WINDOW_SIZE, fault))
        return walk_step::fault;
    // The magic is not compared here: find_start has already followed this chain to the end record
    // and met ENTRY_MAGIC at each header.
    const std::uint64_t number = walk.entries + 1;
    if (!check_field(header + NAME_OFFSET, NAME_FIELD_SIZE, walk.at + NAME_OFFSET, number, "name",
                     fault) ||
        !check_field(header + TYPE_OFFSET, TYPE_FIELD_SIZE, walk.at + TYPE_OFFSET, number, "type",
                     fault))
        return walk_step::fault;
    const std::uint32_t size = get_u32(header + SIZE_OFFSET);
    if (!check_fill(reader, walk.at + ENTRY_HEADER_SIZE + size, size, number, fault))
        return walk_step::fault;
    entry = {number, walk.at, size, field_text(header + NAME_OFFSET, NAME_FIELD_SIZE),
             field_text(header + TYPE_OFFSET, TYPE_FIELD_SIZE)};
    // The walk moves only after the checks pass, so on a fault it still stands at the bad entry.
    // For a header at 1000 with size 10, the fill is at 1054 and the next header at 1056.
    walk.previous = walk.at;
    walk.at += entry_length(size);
    walk.entries = number;
    return walk_step::entry;
}
