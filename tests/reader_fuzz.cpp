// libFuzzer target for the image reader: any bytes at all must be checked
// without a crash, a hang or a read outside a buffer, and an image that
// passes the check must walk from its first header to its end record.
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
    image_summary summary;
    if (!start_reading(reader, fd, fault) || !check_image(reader, summary, fault))
        return 0;

    // A sound image: every entry reads back and the last one ends exactly
    // where the end record begins.
    if (summary.entries == 0 || summary.first_header + 2 * ENTRY_HEADER_SIZE > size)
        std::abort();
    std::uint64_t at = summary.first_header;
    for (std::uint64_t i = 0; i < summary.entries; ++i) {
        image_entry entry;
        if (!read_entry(reader, at, entry, fault) || entry.name.size() > 31 ||
            entry.type.size() > 3)
            std::abort();
        at = next_header(entry);
    }
    if (at != size - ENTRY_HEADER_SIZE)
        std::abort();
    return 0;
}
