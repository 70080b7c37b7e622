// libFuzzer target for the copy of a piped image: for any bytes, the spool
// and the data kept apart hold the stream exactly, and data is kept apart
// only on the walk from the image's own first header, which the search
// finds in the spool with its holes as in the whole file, and only as
// entries of that walk.
#include "image/image.h"
#include "image/reader.h"
#include "image/stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

image_reader reader;

int fresh_file(const char* name, const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create(name, 0);
    if (fd < 0 || (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)))
        std::abort();
    return fd;
}

void check(bool holds) {
    if (!holds)
        std::abort();
}

// The first header of the bytes in `fd`, or UINT64_MAX where there is none.
std::uint64_t first_header(int fd) {
    image_fault fault;
    entry_walk walk;
    if (!start_reading(reader, fd, fault) ||
        !start_walk(reader, walk, builtin_leading_entries(), fault))
        return UINT64_MAX;
    return walk.first_header;
}

// Whether the walk from `first` through `data` passes an entry with each
// kept data's offset and size.
bool on_the_walk(const std::uint8_t* data, std::size_t size, std::uint64_t first,
                 const std::vector<kept_apart>& apart) {
    std::size_t k = 0;
    for (std::uint64_t at = first; k < apart.size() && at + ENTRY_HEADER_SIZE <= size;) {
        const std::uint32_t length = get_u32(data + at + SIZE_OFFSET);
        if (apart[k].offset == at + ENTRY_HEADER_SIZE) {
            if (apart[k].size != length)
                return false;
            ++k;
        }
        at += entry_length(length);
    }
    return k == apart.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int in = fresh_file("stream", data, size);
    check(lseek(in, 0, SEEK_SET) == 0);
    const int spool = fresh_file("spool", nullptr, 0);
    std::vector<int> made;
    // Any entry of a few bytes is kept apart, so that small inputs reach it.
    const apart_maker make_apart = [&](std::uint32_t length) {
        if (length < 8)
            return -1;
        made.push_back(memfd_create("apart", 0));
        return made.back();
    };
    spooled_stream spooled;
    stream_failure failure;
    check(spool_stream(in, spool, make_apart, spooled, failure));

    if (!spooled.apart.empty()) {
        const int whole = fresh_file("whole", data, size);
        check(first_header(whole) == spooled.first);
        check(first_header(spool) == spooled.first);
        check(on_the_walk(data, size, spooled.first, spooled.apart));
        close(whole);
    }
    check(put_back(spool, spooled, failure));
    std::vector<std::uint8_t> copy(size + 1);
    check(pread(spool, copy.data(), copy.size(), 0) == static_cast<ssize_t>(size));
    check(size == 0 || std::memcmp(copy.data(), data, size) == 0);
    close(spool);
    close(in);
    return 0;
}
