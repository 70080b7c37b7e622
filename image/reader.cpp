#include "image/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace {

const unsigned char ENTRY_MAGIC_BYTES[4] = {ENTRY_MAGIC & 0xFF, (ENTRY_MAGIC >> 8) & 0xFF,
                                            (ENTRY_MAGIC >> 16) & 0xFF, ENTRY_MAGIC >> 24};

// A walk that fails is remembered by the headers it passed, so that no later
// candidate walks them again and the search stays linear. More remembered
// offsets than this ahead of the search mean a file built to be slow to
// search, which is refused rather than given unbounded memory.
constexpr std::size_t MAX_FAILED_OFFSETS = 1 << 18;

std::uint32_t get_u32(const unsigned char* in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

bool system_fault(image_fault& fault, const char* what) {
    fault.system = true;
    fault.what = what;
    return false;
}

bool fault_at(image_fault& fault, std::uint64_t offset, std::string what) {
    fault.system = false;
    fault.offset = offset;
    fault.what = std::move(what);
    return false;
}

std::string entry_fault(std::uint64_t number, const std::string& what) {
    return "entry " + std::to_string(number) + ": " + what;
}

// Offset of the end record, where every walk must finish.
std::uint64_t end_record_offset(const image_reader& reader) {
    return reader.length - ENTRY_HEADER_SIZE;
}

// Reads a header or fill bytes, which never reach past the file's end.
bool read_small(image_reader& reader, std::uint64_t offset, unsigned char* out, std::size_t length,
                image_fault& fault) {
    if (length == 0)
        return true;
    if (offset + length > reader.length)
        return system_fault(fault, "file changed size while it was read");
    if (offset < reader.window_start ||
        offset + length > reader.window_start + reader.window_used) {
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(READ_WINDOW_SIZE, reader.length - offset));
        if (!read_image_bytes(reader, offset, reader.window, want, fault))
            return false;
        reader.window_start = offset;
        reader.window_used = want;
    }
    std::memcpy(out, reader.window + (offset - reader.window_start), length);
    return true;
}

enum class walk { ends_on_end_record, fails, error };

// Follows headers from `start`, calling `passed` for each ENTRY_MAGIC header
// on the way. A walk stops as failed where it meets an offset in `failed`.
template <typename on_header>
walk walk_from(image_reader& reader, std::uint64_t start,
               const std::unordered_set<std::uint64_t>& failed, image_fault& fault,
               on_header passed) {
    const std::uint64_t end = end_record_offset(reader);
    for (std::uint64_t at = start;;) {
        if (at == end)
            return walk::ends_on_end_record;
        if (at + ENTRY_HEADER_SIZE > end || failed.count(at) != 0)
            return walk::fails;
        unsigned char header[ENTRY_HEADER_SIZE];
        if (!read_small(reader, at, header, ENTRY_HEADER_SIZE, fault))
            return walk::error;
        if (get_u32(header + MAGIC_OFFSET) != ENTRY_MAGIC)
            return walk::fails;
        if (!passed(at))
            return walk::fails;
        std::uint32_t size = get_u32(header + SIZE_OFFSET);
        std::uint64_t next = at + ENTRY_HEADER_SIZE + size + fill_length(size);
        if (next > end)
            return walk::fails;
        at = next;
    }
}

// Drops the offsets that no later walk can reach, once there are enough of
// them for it to pay.
void prune(std::unordered_set<std::uint64_t>& failed, std::uint64_t below, std::size_t& prune_at) {
    if (failed.size() <= prune_at)
        return;
    for (auto it = failed.begin(); it != failed.end();)
        it = *it < below ? failed.erase(it) : std::next(it);
    prune_at = std::max(prune_at, 2 * failed.size());
}

bool find_first_header(image_reader& reader, std::uint64_t& first, image_fault& fault) {
    static const char NO_CHAIN[] = "no entries end on an end record at the end of the file";
    if (reader.length < ENTRY_HEADER_SIZE)
        return fault_at(fault, 0, NO_CHAIN);
    const std::uint64_t end = end_record_offset(reader);
    unsigned char magic[4];
    if (!read_small(reader, end, magic, 4, fault))
        return false;
    if (get_u32(magic) != END_MAGIC)
        return fault_at(fault, end, NO_CHAIN);

    // A first header needs room for itself before the end record.
    if (end < ENTRY_HEADER_SIZE)
        return fault_at(fault, end, NO_CHAIN);
    const std::uint64_t last_start = end - ENTRY_HEADER_SIZE;
    std::unordered_set<std::uint64_t> failed;
    std::size_t prune_at = 1 << 16;
    // Blocks overlap by three bytes so that no magic is split between two.
    for (std::uint64_t block = 0; block <= last_start; block += READ_WINDOW_SIZE - 3) {
        std::size_t length = static_cast<std::size_t>(
            std::min<std::uint64_t>(READ_WINDOW_SIZE, last_start + 4 - block));
        if (!read_image_bytes(reader, block, reader.block, length, fault))
            return false;
        const unsigned char* at = reader.block;
        const unsigned char* stop = reader.block + length - 3;
        while ((at = static_cast<const unsigned char*>(std::memchr(
                    at, ENTRY_MAGIC_BYTES[0], static_cast<std::size_t>(stop - at)))) != nullptr) {
            if (std::memcmp(at, ENTRY_MAGIC_BYTES, 4) == 0) {
                std::uint64_t candidate = block + static_cast<std::uint64_t>(at - reader.block);
                prune(failed, candidate, prune_at);
                walk result =
                    walk_from(reader, candidate, failed, fault, [](std::uint64_t) { return true; });
                if (result == walk::ends_on_end_record) {
                    first = candidate;
                    return true;
                }
                // Walked again to remember it: a successful walk, however
                // long, is never stored.
                if (result == walk::fails)
                    result = walk_from(reader, candidate, failed, fault, [&](std::uint64_t offset) {
                        failed.insert(offset);
                        return failed.size() <= MAX_FAILED_OFFSETS;
                    });
                if (result == walk::error)
                    return false;
                if (failed.size() > MAX_FAILED_OFFSETS)
                    return fault_at(fault, candidate, "too many entry headers to search");
            }
            if (++at >= stop)
                break;
        }
    }
    return fault_at(fault, end, NO_CHAIN);
}

// A name or type field: text, then NUL to the end, the last byte NUL.
bool check_field(const unsigned char* field, std::size_t width, std::uint64_t field_offset,
                 std::uint64_t number, const std::string& label, image_fault& fault) {
    if (field[width - 1] != 0)
        return fault_at(fault, field_offset + width - 1,
                        entry_fault(number, label + " field not terminated"));
    const auto* nul = static_cast<const unsigned char*>(std::memchr(field, 0, width));
    for (const unsigned char* byte = nul; byte < field + width; ++byte)
        if (*byte != 0)
            return fault_at(fault, field_offset + static_cast<std::uint64_t>(byte - field),
                            entry_fault(number, label + " field not zero after its end"));
    return true;
}

} // namespace

bool read_image_bytes(image_reader& reader, std::uint64_t offset, unsigned char* out,
                      std::size_t length, image_fault& fault) {
    while (length > 0) {
        ssize_t n = pread(reader.fd, out, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return system_fault(fault, std::strerror(errno));
        if (n == 0)
            return system_fault(fault, "file changed size while it was read");
        out += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool start_reading(image_reader& reader, int fd, image_fault& fault) {
    struct stat status;
    if (fstat(fd, &status) != 0)
        return system_fault(fault, std::strerror(errno));
    if (S_ISDIR(status.st_mode))
        return system_fault(fault, std::strerror(EISDIR));
    // Seeking to the end sizes block devices too, where st_size is 0.
    off_t length = lseek(fd, 0, SEEK_END);
    if (length < 0)
        return system_fault(fault, std::strerror(errno));
    reader.fd = fd;
    reader.length = static_cast<std::uint64_t>(length);
    reader.window_start = 0;
    reader.window_used = 0;
    return true;
}

std::uint64_t next_header(const image_entry& entry) {
    return entry.offset + ENTRY_HEADER_SIZE + entry.size + fill_length(entry.size);
}

bool read_entry(image_reader& reader, std::uint64_t offset, image_entry& entry,
                image_fault& fault) {
    unsigned char header[ENTRY_HEADER_SIZE];
    if (offset + ENTRY_HEADER_SIZE > reader.length)
        return fault_at(fault, offset, "header runs past the end of the file");
    if (!read_small(reader, offset, header, ENTRY_HEADER_SIZE, fault))
        return false;
    auto text = [&](std::size_t field, std::size_t width) {
        const char* begin = reinterpret_cast<const char*>(header + field);
        return std::string(begin, strnlen(begin, width));
    };
    entry.offset = offset;
    entry.size = get_u32(header + SIZE_OFFSET);
    entry.name = text(NAME_OFFSET, NAME_FIELD_SIZE);
    entry.type = text(TYPE_OFFSET, TYPE_FIELD_SIZE);
    return true;
}

bool check_image(image_reader& reader, image_summary& summary, image_fault& fault) {
    std::uint64_t at = 0;
    if (!find_first_header(reader, at, fault))
        return false;
    summary.first_header = at;
    summary.entries = 0;
    const std::uint64_t end = end_record_offset(reader);
    for (; at != end; ++summary.entries) {
        unsigned char header[ENTRY_HEADER_SIZE];
        if (!read_small(reader, at, header, ENTRY_HEADER_SIZE, fault))
            return false;
        const std::uint64_t number = summary.entries + 1;
        if (!check_field(header + NAME_OFFSET, NAME_FIELD_SIZE, at + NAME_OFFSET, number, "name",
                         fault) ||
            !check_field(header + TYPE_OFFSET, TYPE_FIELD_SIZE, at + TYPE_OFFSET, number, "type",
                         fault))
            return false;
        std::uint32_t size = get_u32(header + SIZE_OFFSET);
        std::uint64_t fill_at = at + ENTRY_HEADER_SIZE + size;
        unsigned char fill[3];
        std::size_t fill_size = fill_length(size);
        if (!read_small(reader, fill_at, fill, fill_size, fault))
            return false;
        for (std::size_t i = 0; i < fill_size; ++i)
            if (fill[i] != 0)
                return fault_at(fault, fill_at + i, entry_fault(number, "non-zero fill byte"));
        at = fill_at + fill_size;
    }
    unsigned char record[ENTRY_HEADER_SIZE];
    if (!read_small(reader, end, record, ENTRY_HEADER_SIZE, fault))
        return false;
    for (std::size_t i = 4; i < ENTRY_HEADER_SIZE; ++i)
        if (record[i] != 0)
            return fault_at(fault, end + i, "end record: non-zero byte");
    return true;
}
