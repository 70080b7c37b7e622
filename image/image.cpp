/*
 * Lays out and reads the records of an image: entry headers, the end record and the fill after an
 * entry's data. Numbers are stored lowest byte first whatever the host's order, and records start
 * zeroed, so equal inputs give equal bytes.
 */
#include "image/image.h"

#include <algorithm>
#include <cstring>

namespace {

// Up to `kept` bytes of the text; the field's last byte stays NUL, so a
// reader can treat it as a C string.
void put_text(unsigned char* field, std::size_t kept, std::string_view text) {
    // Longer text is cut without notice. No NUL is written here; it comes from the zeroed header.
    std::memcpy(field, text.data(), std::min(text.size(), kept));
}

} // namespace

void put_u32(unsigned char* out, std::uint32_t value) {
    out[0] = static_cast<unsigned char>(value & 0xFF);
    out[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
    out[2] = static_cast<unsigned char>((value >> 16) & 0xFF);
    out[3] = static_cast<unsigned char>((value >> 24) & 0xFF);
}

// Widened before the shift, as a byte of 0x80 or more shifted by 24 would overflow an int.
std::uint32_t get_u32(const unsigned char* in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// What lies between the first and last dot is dropped: "a.b.c" gives "a" and "c", and "a." an
// empty type.
argument_parts split_argument(std::string_view argument) {
    std::size_t first = argument.find('.');
    if (first == std::string_view::npos)
        return {std::string(argument), std::string(NO_TYPE)};
    std::size_t last = argument.rfind('.');
    return {std::string(argument.substr(0, first)), std::string(argument.substr(last + 1))};
}

void progress_line(std::string& line, std::string_view path, std::string_view name,
                   std::string_view type) {
    line.assign(path).append(1, ' ').append(name).append(1, ' ').append(type);
}

entry_header make_entry_header(std::string_view name, std::string_view type, std::uint32_t size) {
    entry_header header{};
    put_u32(header.bytes + MAGIC_OFFSET, ENTRY_MAGIC);
    put_text(header.bytes + NAME_OFFSET, NAME_KEPT, name);
    put_text(header.bytes + TYPE_OFFSET, TYPE_KEPT, type);
    put_u32(header.bytes + SIZE_OFFSET, size);
    return header;
}

// The name and type point into `bytes`, which must outlive the result; the magic is returned
// unchecked.
header_read read_header_fields(const unsigned char* bytes) {
    return {get_u32(bytes + MAGIC_OFFSET), get_u32(bytes + SIZE_OFFSET), bytes + NAME_OFFSET,
            bytes + TYPE_OFFSET};
}

entry_header make_end_record() {
    entry_header record{};
    put_u32(record.bytes + MAGIC_OFFSET, END_MAGIC);
    return record;
}

// Size 5 needs 3 bytes; for size 8 the outer remainder turns 4 into 0.
std::size_t fill_length(std::uint64_t size) {
    return (4 - size % 4) % 4;
}

std::uint64_t entry_length(std::uint64_t size) {
    return ENTRY_HEADER_SIZE + size + fill_length(size);
}
