// Reading an image back: finding where the prefix ends, walking the entries
// and checking that every byte outside the data is what the writer puts
// there. The layout is in image.h.
//
// Nothing in the image marks the end of the prefix. The first header is the
// smallest offset from which the walk (next header 44 + size + fill bytes
// further on) meets only ENTRY_MAGIC headers, the first of them the leading
// entries every image starts with (name and type, in order), and ends on an
// end record that is the last 44 bytes of the file. A prefix that holds the
// magic bytes by chance can't pass for a header unless its walk lands
// exactly there too; a header damaged in the image's own entries can't make
// a later one pass for the first, as none but the first is the first
// leading entry.
//
// The image is read through its file descriptor in small windows and never
// held whole; every size is checked against the file's length before use.
#pragma once

#include "image/image.h"
#include "image/read.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

struct image_entry {
    std::uint64_t number = 0; // 1 for the first entry after the prefix
    std::uint64_t offset = 0; // of the header
    std::uint32_t size = 0;
    std::string name; // the field's bytes before its first NUL
    std::string type;
};

// One pass over the entries, front to back.
struct entry_walk {
    std::uint64_t image_length = 0;
    std::uint64_t first_header = 0; // the prefix's length
    std::uint64_t at = 0;           // the next header
    std::uint64_t previous = 0;     // the header before it
    std::uint64_t entries = 0;      // entries passed so far
};

enum class walk_step { entry, end, fault };

// Entries that an image starts with: the fixed components, in every image
// orv-mkfs makes.
using leading_entries = std::vector<builtin_component>;
inline leading_entries builtin_leading_entries() {
    return {std::begin(builtin_components), std::end(builtin_components)};
}

// Finds the first header, where the `leading` entries start. False when
// there is none, or the file can't be read; the fault then says where the
// walk from the first header of leading[0] breaks, or, where there is no
// such header, where the walk from the first header that reaches the end
// record stops being the leading entries.
bool start_walk(image_reader& reader, entry_walk& walk, const leading_entries& leading,
                image_fault& fault);

// The next entry, with its name and type fields and its fill checked; at
// the end record, which is checked too, `end`. A fault stops the walk.
walk_step next_entry(image_reader& reader, entry_walk& walk, image_entry& entry,
                     image_fault& fault);

// Hands `size` bytes of the image from `offset` (an entry's data, in the
// second) to `sink` in pieces of at most READ_WINDOW_SIZE, until it has all
// or the sink returns false; false with `fault` where the image can't be
// read.
template <typename on_data>
bool read_stretch(image_reader& reader, std::uint64_t offset, std::uint64_t size,
                  image_fault& fault, on_data sink) {
    for (std::uint64_t left = size; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, READ_WINDOW_SIZE));
        if (!load_block(reader, offset, n, fault))
            return false;
        if (!sink(reader.block.bytes.data(), n))
            return true;
        offset += n;
        left -= n;
    }
    return true;
}
template <typename on_data>
bool read_entry_data(image_reader& reader, const image_entry& entry, image_fault& fault,
                     on_data sink) {
    return read_stretch(reader, entry.offset + ENTRY_HEADER_SIZE, entry.size, fault, sink);
}
