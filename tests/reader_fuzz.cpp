// libFuzzer target for the image reader: any bytes at all must be checked
// without a crash, a hang or a read outside a buffer, and an image that
// passes the check must walk from its first header to its end record.
#include "image/image.h"
#include "image/reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace {

image_reader reader;

int image_file() {
    static int fd = memfd_create("image", 0);
    if (fd < 0)
        std::abort();
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = image_file();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();

    image_fault fault;
    entry_walk walk;
    if (!start_reading(reader, fd, fault) ||
        !start_walk(reader, walk, builtin_leading_entries(), fault))
        return 0;
    // Every entry follows the one before it, with its fields in bounds, and
    // the last one ends exactly where the end record begins.
    image_entry entry;
    walk_step step;
    std::uint64_t at = walk.first_header;
    while ((step = next_entry(reader, walk, entry, fault)) == walk_step::entry) {
        if (entry.offset != at || entry.name.size() > 31 || entry.type.size() > 3)
            std::abort();
        at += entry_length(entry.size);
    }
    if (step == walk_step::entry ||
        (step == walk_step::end && (walk.entries == 0 || at != size - ENTRY_HEADER_SIZE)))
        std::abort();
    return 0;
}
