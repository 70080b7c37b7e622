// Where two stretches of bytes first differ, each in an image or in a
// file.
#pragma once

#include "image/reader.h"

#include <array>
#include <cstdint>

// A stretch of bytes to compare: in an image, read through its reader's
// block, or in a file.
struct byte_source {
    image_reader* reader;
    const char* path; // the image's or the file's, for a failure
    int fd;           // the file's, where there is no reader, else IN_THE_IMAGE
    std::uint64_t offset;
};
constexpr int IN_THE_IMAGE = -1;

// The bytes of the two stretches as they are compared, piece by piece:
// made once for many compares, too large for a stack.
struct difference_room {
    std::array<unsigned char, READ_WINDOW_SIZE> a;
    std::array<unsigned char, READ_WINDOW_SIZE> b;
};

// What stopped a compare part way: a file that can't be read (`error`), or
// a fault of the image that one of the stretches is in (`image`, its
// reader, with `fault`); `path` is the file's or the image's.
struct difference_stop {
    int error = 0;
    image_reader* image = nullptr;
    image_fault fault;
    const char* path = nullptr;
    explicit operator bool() const { return error != 0 || image != nullptr; }
};

// Where two stretches of `size` bytes first differ, or `size`; a file that
// is shorter than it was differs where it ends. What stops it is in `stop`.
std::uint64_t first_difference(const byte_source& a, const byte_source& b, std::uint64_t size,
                               difference_room& room, difference_stop& stop);

// The same against `length` bytes already read (at most READ_WINDOW_SIZE).
std::uint64_t first_difference_from(const byte_source& a, const unsigned char* bytes,
                                    std::size_t length, difference_room& room,
                                    difference_stop& stop);
