// What the search for the first header walks from: the offsets of an
// image that hold ENTRY_MAGIC, found front to back through the reader's
// block, and the name and type fields that the leading entries must have.
// For the files of image/ alone.
#pragma once

#include "image/reader.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// Where the scan for ENTRY_MAGIC has got to in reader.block.
struct magic_scan {
    bool started = false;
    std::uint64_t block = 0; // the offset of the block's first byte
    std::size_t length = 0;  // bytes in it
    std::size_t next = 0;    // where in it to look on
};

// A scan whose first block starts at `offset`.
magic_scan scan_from(std::uint64_t offset);

enum class trial { found, fails, none, error, too_many };

// The next ENTRY_MAGIC at an offset no later than `last_start`. Blocks
// overlap so that no magic is split between two.
trial next_candidate(image_reader& reader, magic_scan& scan, std::uint64_t last_start,
                     std::uint64_t& candidate, image_fault& fault);

// The name and type fields of a header, as they must be for a leading entry.
using field_bytes = std::array<unsigned char, SIZE_OFFSET - NAME_OFFSET>;

std::vector<field_bytes> fields_of(const leading_entries& leading);

// Whether the header holds those fields.
bool is_leading(const unsigned char* header, const field_bytes& fields);
