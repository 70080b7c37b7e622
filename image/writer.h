// The writer: the image as orv-mkfs writes it, front to back, never read
// back, with no end record until the image's own, however the build ends.
#pragma once

#include "common/system.h"
#include "image/image.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr std::size_t IMAGE_BUFFER_SIZE = 128 * 1024;

// The image file being written, front to back only. Inputs are read straight
// into `buffer`, so it is the only copy buffer there is.
struct image_stream {
    int fd = -1;
    const char* path = nullptr;
    // The file this run created for the image (empty if it was there), and
    // the image's identity, which no input may share.
    std::string created;
    file_identity identity;
    // A regular file is kept at least 44 bytes longer than what is written
    // to it, so that until the image's own end record it never ends in one,
    // not even where an input is an image: `at` is where the next byte goes,
    // `length` how long the file is, and `last` the last 44 bytes written
    // (unknown where a kernel copy's could not be read back).
    bool regular = false;
    std::uint64_t at = 0;
    std::uint64_t length = 0;
    std::array<unsigned char, ENTRY_HEADER_SIZE> last{};
    bool last_known = true;
    std::size_t used = 0;
    std::array<unsigned char, IMAGE_BUFFER_SIZE> buffer;
};

// Opens the image and refuses it if it is standard output or error, or,
// under any name or link, one of `inputs`, leaving it as it was (removing
// it again if this call made it). An image this call created holds nothing
// to lose: each input is checked against it only once it is open, before
// its first byte is read. An image that was there is written over in place,
// its last 44 bytes zeroed first, so that the file ends in no end record
// until the new one is written, however the process ends; whatever it held
// past the new image's end is cut off at the end: at close_image, or, after
// a failure anywhere, on the way out, once what the stream holds is flushed.
// A partial image whose bytes end as an end record does (its last input was
// an image) is left with 44 zero bytes after them. A block device is refused
// before it is opened.
void open_image(image_stream& image, const char* path, const std::vector<const char*>& inputs);
// Flushes and closes; a failed write or close ends the build.
void close_image(image_stream& image);

// The size the file system reports for the path, without opening it.
std::uint64_t query_size(const char* host_path);

// Every byte of the file, read to its end; no header, no fill.
void append_raw_file(image_stream& image, const char* host_path);

// Prints the progress line, then writes header, data and fill. The data must
// be exactly as long as the size taken before the file is opened.
void write_entry(image_stream& image, const char* host_path, std::string_view name,
                 std::string_view type);

void write_end_record(image_stream& image);
