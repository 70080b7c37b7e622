// The search for an image's first header, where the prefix ends (see
// reader.h): in a file, and early, in the first bytes of a stream.
#pragma once

#include "image/reader.h"

#include <cstdint>

// The first header, where `leading` starts (see start_walk). False where
// there is none, with the fault that says why, or where the file can't be
// read.
bool find_start(image_reader& reader, const leading_entries& leading, std::uint64_t& first,
                image_fault& fault);

// Whether the first `length` bytes of the image in `fd` settle where its
// first header is, whatever follows them: `found`, with the header after the
// leading entries in `past_leading`; `more` where more bytes may (`needed`
// of them, where it is not 0); `never` where the prefix is too crowded to
// tell early. No walk from before `dead_below` can be the image's: a call
// takes it from the last, and moves it on. `fd` is read through `reader`,
// whose buffers the caller keeps from one call to the next.
enum class early_start { found, more, never };
struct stream_start {
    std::uint64_t first = 0;
    std::uint64_t past_leading = 0;
    std::uint64_t needed = 0;
    std::uint64_t dead_below = 0;
};
early_start start_of_stream(image_reader& reader, int fd, std::uint64_t length,
                            stream_start& start);
