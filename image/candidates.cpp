/*
 * Walks an image for ENTRY_MAGIC, giving one hit per call, and compares headers with the names and
 * types expected of the leading entries. A magic_scan carries the position between calls as an
 * index into reader.block, so the block must still hold what the scan loaded when the next call
 * comes.
 */
#include "image/candidates.h"

#include <algorithm>
#include <cstring>

magic_scan scan_from(std::uint64_t offset) {
    // The next block starts this far on from the one before, which wraps
    // round below 0 and back.
    return {true, offset - (READ_WINDOW_SIZE - (MAGIC_SIZE - 1)), 0, 0};
}

trial next_candidate(image_reader& reader, magic_scan& scan, std::uint64_t last_start,
                     std::uint64_t& candidate, image_fault& fault) {
    unsigned char magic[MAGIC_SIZE];
    put_u32(magic, ENTRY_MAGIC);
    for (;;) {
        const unsigned char* base = reader.block.bytes.data();
        // The last MAGIC_SIZE - 1 bytes can't start a whole magic, so memcmp stays within the
        // block; the next block begins with them.
        const unsigned char* stop = base + scan.length - std::min(scan.length, MAGIC_SIZE - 1);
        for (const unsigned char* at = base + scan.next;
             at < stop && (at = static_cast<const unsigned char*>(std::memchr(
                               at, magic[0], static_cast<std::size_t>(stop - at)))) != nullptr;
             ++at) {
            if (std::memcmp(at, magic, MAGIC_SIZE) == 0) {
                scan.next = static_cast<std::size_t>(at - base) + 1;
                candidate = scan.block + (scan.next - 1);
                return trial::found;
            }
        }
        const std::uint64_t block =
            scan.started ? scan.block + READ_WINDOW_SIZE - (MAGIC_SIZE - 1) : 0;
        if (block > last_start)
            return trial::none;
        // Cut so that no magic past last_start fits: with block equal to last_start, just
        // MAGIC_SIZE bytes are loaded.
        auto length = static_cast<std::size_t>(
            std::min<std::uint64_t>(READ_WINDOW_SIZE, last_start + MAGIC_SIZE - block));
        if (!load_block(reader, block, length, fault))
            return trial::error;
        scan = {true, block, length, 0};
    }
}

// Size 0 will do, as the copied fields end before SIZE_OFFSET.
std::vector<field_bytes> fields_of(const leading_entries& leading) {
    std::vector<field_bytes> fields;
    for (const builtin_component& entry : leading) {
        const entry_header header = make_entry_header(entry.name, entry.type, 0);
        field_bytes bytes;
        std::memcpy(bytes.data(), read_header_fields(header.bytes).name, bytes.size());
        fields.push_back(bytes);
    }
    return fields;
}

// The zero padding counts too: bytes after a name's NUL make it differ.
bool is_leading(const unsigned char* header, const field_bytes& fields) {
    return std::memcmp(read_header_fields(header).name, fields.data(), fields.size()) == 0;
}
