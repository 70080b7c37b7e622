// Reading an image back: finding where the prefix ends, walking the entries
// and checking that every byte outside the data is what the writer puts
// there. The layout is in image.h.
//
// Nothing in the image marks the end of the prefix. The first header is the
// smallest offset from which the walk (next header 44 + size + fill bytes
// further on) meets only ENTRY_MAGIC headers and ends on an end record that
// is the last 44 bytes of the file. A prefix that holds the magic bytes by
// chance can't pass for a header unless its walk lands exactly there too.
//
// The image is read through its file descriptor in small windows and never
// held whole; every size is checked against the file's length before use.
#pragma once

#include "image/image.h"

#include <cstdint>
#include <string>

constexpr std::size_t READ_WINDOW_SIZE = 64 * 1024;

struct image_reader {
    int fd = -1;
    std::uint64_t length = 0;
    // Headers and fill are read through this window of the file.
    std::uint64_t window_start = 0;
    std::size_t window_used = 0;
    unsigned char window[READ_WINDOW_SIZE];
    // The search for the first header scans the file through this block.
    unsigned char block[READ_WINDOW_SIZE];
};

// What went wrong, and where. `offset` means nothing for a failed system
// call, whose message is `what`.
struct image_fault {
    bool system = false;
    std::uint64_t offset = 0;
    std::string what;
};

struct image_entry {
    std::uint64_t offset = 0; // of the header
    std::uint32_t size = 0;
    std::string name; // the field's bytes before its first NUL
    std::string type;
};

struct image_summary {
    std::uint64_t first_header = 0; // the prefix's length
    std::uint64_t entries = 0;
};

// Takes the image's length from the open descriptor. False for a directory
// or a file that can't be sized.
bool start_reading(image_reader& reader, int fd, image_fault& fault);

// Finds the first header and checks the whole image: name and type fields
// NUL-terminated and zero after their first NUL, fill zero, the end record
// END_MAGIC and 40 zero bytes. False at the first fault, in image order.
bool check_image(image_reader& reader, image_summary& summary, image_fault& fault);

// The entry whose header is at `offset` in an image that check_image passed.
bool read_entry(image_reader& reader, std::uint64_t offset, image_entry& entry, image_fault& fault);

// Where the header after `entry` starts.
std::uint64_t next_header(const image_entry& entry);

// Reads `length` bytes at `offset`; a short read means the file changed.
bool read_image_bytes(image_reader& reader, std::uint64_t offset, unsigned char* out,
                      std::size_t length, image_fault& fault);
