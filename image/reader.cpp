// The walk from the first header, which search.cpp finds, to the end
// record, and the checks of every byte outside the data.
#include "image/reader.h"

#include "image/search.h"

#include <cstring>

namespace {

// A name or type field: text, then NUL to the end, the last byte NUL.
bool check_field(const unsigned char* field, std::size_t width, std::uint64_t field_offset,
                 std::uint64_t number, const std::string& label, image_fault& fault) {
    // Tested first, so that memchr below is sure to find a NUL and never returns null.
    if (field[width - 1] != 0)
        return fault_at(fault, field_offset + width - 1,
                        entry_fault(number, label + " field not terminated"));
    const auto* nul = static_cast<const unsigned char*>(std::memchr(field, 0, width));
    // For the name "emu" this checks bytes 3 to 31 of the field; a stray byte at 4 is reported at
    // field_offset + 4.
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
    // After long data the far buffer loads up to 128 bytes from the fill. For size 100001 that
    // covers 3 bytes of fill and the 44-byte header after them, so next_entry finds its header
    // already there.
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
    // Starts after the magic, which find_start has already matched against END_MAGIC before any
    // walk begins.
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

bool start_walk(image_reader& reader, entry_walk& walk, const leading_entries& leading,
                image_fault& fault) {
    walk = {};
    walk.image_length = reader.length;
    if (!find_start(reader, leading, walk.first_header, fault))
        return false;
    // With `previous` equal to `at`, the first header counts as near and is read through the
    // window.
    walk.at = walk.previous = walk.first_header;
    return true;
}

walk_step next_entry(image_reader& reader, entry_walk& walk, image_entry& entry,
                     image_fault& fault) {
    // The end is known by its position, not by its magic. The walk doesn't move here, so a further
    // call checks the end record again.
    if (walk.at == end_record_offset(reader))
        return check_end_record(reader, fault) ? walk_step::end : walk_step::fault;
    unsigned char header[ENTRY_HEADER_SIZE];
    // The distance from the previous header picks the buffer: a long entry just passed means a
    // small read, not a whole window.
    if (!read_small(reader, walk.at, header, ENTRY_HEADER_SIZE,
                    walk.at - walk.previous < READ_WINDOW_SIZE, fault))
        return walk_step::fault;
    // Kept aside until every check has passed: a fault leaves `walk` and `entry` as they were, and
    // its text counts entries from 1.
    const std::uint64_t number = walk.entries + 1;
    const header_read fields = read_header_fields(header);
    if (!check_field(fields.name, NAME_FIELD_SIZE, walk.at + NAME_OFFSET, number, "name", fault) ||
        !check_field(fields.type, TYPE_FIELD_SIZE, walk.at + TYPE_OFFSET, number, "type", fault))
        return walk_step::fault;
    const std::uint32_t size = fields.size;
    // The sum is made in 64 bits because walk.at is, so a size near 4 GiB doesn't wrap.
    if (!check_fill(reader, walk.at + ENTRY_HEADER_SIZE + size, size, number, fault))
        return walk_step::fault;
    entry = {number, walk.at, size, field_text(fields.name, NAME_FIELD_SIZE),
             field_text(fields.type, TYPE_FIELD_SIZE)};
    walk.previous = walk.at;
    // Size 5 moves the walk 44 + 5 + 3 = 52 bytes on. The walk find_start accepted steps by the
    // same entry_length, so this one lands exactly on the end record.
    walk.at += entry_length(size);
    walk.entries = number;
    return walk_step::entry;
}
