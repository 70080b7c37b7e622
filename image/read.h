// Reading an image: the reader, which reads it through its descriptor in
// small windows and never holds it whole, checking every size against the
// file's length first, and the faults that say where it is wrong.
#pragma once

#include "image/image.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr std::size_t READ_WINDOW_SIZE = 64 * 1024;
// A header far from the last one is read with this many bytes: enough for a
// fill and the header after it.
constexpr std::size_t FAR_READ_SIZE = 128;

// Bytes of the image from `start`, `used` of them valid.
template <std::size_t capacity> struct read_buffer {
    std::uint64_t start = 0;
    std::size_t used = 0;
    std::array<unsigned char, capacity> bytes;
};

struct image_reader {
    int fd = -1;
    std::uint64_t length = 0;
    std::int64_t change_time = 0; // when reading started
    // Headers and fill near one another are read through the window, one far
    // from them through `far`: a jump costs one small read, not a block.
    read_buffer<READ_WINDOW_SIZE> window;
    read_buffer<FAR_READ_SIZE> far;
    // The search scans the file, and entry data is copied, through this one;
    // whoever loads it says what of the image it holds.
    read_buffer<READ_WINDOW_SIZE> block;
};

// What went wrong: a failed read has the system's `error`; anything else has
// error 0 and says `what`, mostly as "offset N: " and what is wrong there.
struct image_fault {
    int error = 0;
    std::string what;
};

// Takes the image's length from the open descriptor. False for a directory
// or a file that can't be sized.
bool start_reading(image_reader& reader, int fd, image_fault& fault);

// An image written to while it is read: the bytes read may be of two images.
constexpr std::string_view FILE_CHANGED = "file changed while it was read";

// False, with FILE_CHANGED, where the image's size or change time is not
// what it was when reading started: called after the last read, so that
// what was read is known to be one image.
bool unchanged_since_start(image_reader& reader, image_fault& fault);

// Reads `length` bytes at `offset`; a short read means the file changed.
bool read_image_bytes(image_reader& reader, std::uint64_t offset, unsigned char* out,
                      std::size_t length, image_fault& fault);

// Reads `length` bytes at `offset` into the reader's block.
bool load_block(image_reader& reader, std::uint64_t offset, std::size_t length, image_fault& fault);

// The `length` bytes at `offset` (a block's worth at most) in the reader's
// block: where they are not there already, a whole block is loaded from
// `offset`, so that the small stretches after them come with the same
// read. Null with `fault` where the image can't be read.
const unsigned char* held_in_block(image_reader& reader, std::uint64_t offset, std::size_t length,
                                   image_fault& fault);

// Offset of the end record, where every walk must finish.
std::uint64_t end_record_offset(const image_reader& reader);

// Reads a header or fill: bytes near others that are needed (`dense`)
// through the window, a header far from them through the small far buffer.
bool read_small(image_reader& reader, std::uint64_t offset, unsigned char* out, std::size_t length,
                bool dense, image_fault& fault);

// Each sets the fault and returns false.
bool system_fault(image_fault& fault, int error);
bool plain_fault(image_fault& fault, const std::string& what);
bool fault_at(image_fault& fault, std::uint64_t offset, const std::string& what);

std::string entry_fault(std::uint64_t number, const std::string& what);

// What the line for `fault` says after the image's path. An image rewritten
// while it was read can look damaged anywhere: where it changed, that is
// what is said.
std::string fault_reason(image_reader& reader, image_fault fault);
