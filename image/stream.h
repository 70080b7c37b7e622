// An image from a pipe, read once into a spool that the reader can read at
// any offset. The data of large entries can be kept apart on the way, each
// in a file of its own, so that an unpack gives that file a name instead of
// copying the data out of the spool again.
//
// Only a walk known to be the image's own keeps data apart: one from the
// first header that the spool's first bytes settle on (see reader.h), which
// breaks nowhere until an end record that the stream ends with. Where the
// walk breaks, the data kept apart is put back into the spool, and the
// image is searched as a file is.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// One entry's data, held in `fd` from its start; the spool has a hole there.
struct kept_apart {
    std::uint64_t offset = 0; // of the data in the image
    std::uint32_t size = 0;
    int fd = -1;
};

// No more files than this are open at once for them.
constexpr std::size_t MAX_KEPT_APART = 64;

// A new file for `size` bytes of an entry's data, or -1 for the spool to
// hold them.
using apart_maker = std::function<int(std::uint32_t size)>;

// What stopped the copy: a read of the stream, or a call on the spool.
struct stream_failure {
    int stream_error = 0;
    int spool_error = 0;
};

// The copy of the image in `spool`, with the data kept apart, in offset
// order; `first` is the first header of the walk that kept them.
struct spooled_stream {
    std::vector<kept_apart> apart;
    std::uint64_t first = 0;
};

// Reads `in` to its end into `spool`, keeping the data of large entries
// apart through `make_apart`; with none kept, the spool holds it all.
bool spool_stream(int in, int spool, const apart_maker& make_apart, spooled_stream& into,
                  stream_failure& failure);

// Puts the data kept apart back in the spool, closing their files.
bool put_back(int spool, spooled_stream& spooled, stream_failure& failure);
