#include "image/reader.h"

#include "common/file.h"

#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace {

const char NO_CHAIN[] = "no entries end on an end record at the end of the file";
const char PAST_THE_END[] = "runs past the end of the file";

// A walk that fails is remembered by the headers it passed, so that no later
// candidate walks them again and the search stays linear. More remembered
// offsets than this ahead of the search mean a file built to be slow to
// search, which is refused rather than given unbounded memory.
constexpr std::size_t MAX_FAILED_OFFSETS = 1 << 18;

struct failed_offsets {
    std::unordered_set<std::uint64_t> offsets;
    std::size_t prune_at = 1 << 16;
};

bool system_fault(image_fault& fault, int error) {
    fault = {error, {}};
    return false;
}

bool fault_at(image_fault& fault, std::uint64_t offset, const std::string& what) {
    fault = {0, "offset " + std::to_string(offset) + ": " + what};
    return false;
}

std::string entry_fault(std::uint64_t number, const std::string& what) {
    return "entry " + std::to_string(number) + ": " + what;
}

// Offset of the end record, where every walk must finish.
std::uint64_t end_record_offset(const image_reader& reader) {
    return reader.length - ENTRY_HEADER_SIZE;
}

// Serves `length` bytes at `offset` from `buffer`, which holds `used` bytes
// from `start`, refilling it from `offset` when they are not all there.
bool read_through(image_reader& reader, unsigned char* buffer, std::size_t size,
                  std::uint64_t& start, std::size_t& used, std::uint64_t offset, unsigned char* out,
                  std::size_t length, image_fault& fault) {
    if (offset < start || offset + length > start + used) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, reader.length - offset));
        if (!read_image_bytes(reader, offset, buffer, want, fault))
            return false;
        start = offset;
        used = want;
    }
    std::memcpy(out, buffer + (offset - start), length);
    return true;
}

// Reads a header or fill: bytes near the last ones (`dense`) through the
// window, a header far from them through the small far page.
bool read_small(image_reader& reader, std::uint64_t offset, unsigned char* out, std::size_t length,
                bool dense, image_fault& fault) {
    if (length == 0)
        return true;
    if (offset + length > reader.length)
        return fault_at(fault, offset, PAST_THE_END);
    if (dense)
        return read_through(reader, reader.window, sizeof reader.window, reader.window_start,
                            reader.window_used, offset, out, length, fault);
    return read_through(reader, reader.far, sizeof reader.far, reader.far_start, reader.far_used,
                        offset, out, length, fault);
}

enum class trial { found, fails, error, too_many };

// Walks from `start` once. A walk that fails leaves the headers it passed in
// `failed`, where later walks stop; `start` itself is left out, since every
// later candidate lies beyond it.
trial try_candidate(image_reader& reader, std::uint64_t start, failed_offsets& failed,
                    image_fault& fault) {
    const std::uint64_t end = end_record_offset(reader);
    std::vector<std::uint64_t> passed;
    for (std::uint64_t at = start, previous = start;;) {
        if (at == end)
            return trial::found;
        if (at + ENTRY_HEADER_SIZE > end || failed.offsets.count(at) != 0)
            break;
        unsigned char header[ENTRY_HEADER_SIZE];
        if (!read_small(reader, at, header, ENTRY_HEADER_SIZE, at - previous < READ_WINDOW_SIZE,
                        fault))
            return trial::error;
        if (get_u32(header + MAGIC_OFFSET) != ENTRY_MAGIC)
            break;
        if (at != start)
            passed.push_back(at);
        if (passed.size() + failed.offsets.size() > MAX_FAILED_OFFSETS)
            return trial::too_many;
        previous = at;
        at += entry_length(get_u32(header + SIZE_OFFSET));
    }
    failed.offsets.insert(passed.begin(), passed.end());
    return trial::fails;
}

// Drops the offsets that no later walk can reach, once there are enough of
// them for it to pay.
void prune(failed_offsets& failed, std::uint64_t below) {
    if (failed.offsets.size() <= failed.prune_at)
        return;
    for (auto it = failed.offsets.begin(); it != failed.offsets.end();)
        it = *it < below ? failed.offsets.erase(it) : std::next(it);
    failed.prune_at = std::max(failed.prune_at, 2 * failed.offsets.size());
}

// Tries each ENTRY_MAGIC in the `length` bytes at `start` that reader.block
// holds, in order, until one is found or fails the search.
trial try_block(image_reader& reader, std::uint64_t start, std::size_t length,
                failed_offsets& failed, std::uint64_t& candidate, image_fault& fault) {
    unsigned char magic[MAGIC_SIZE];
    put_u32(magic, ENTRY_MAGIC);
    const unsigned char* at = reader.block;
    const unsigned char* stop = reader.block + length - (MAGIC_SIZE - 1);
    while (at < stop && (at = static_cast<const unsigned char*>(std::memchr(
                             at, magic[0], static_cast<std::size_t>(stop - at)))) != nullptr) {
        if (std::memcmp(at, magic, MAGIC_SIZE) == 0) {
            candidate = start + static_cast<std::uint64_t>(at - reader.block);
            prune(failed, candidate);
            trial result = try_candidate(reader, candidate, failed, fault);
            if (result != trial::fails)
                return result;
        }
        ++at;
    }
    return trial::fails;
}

bool find_first_header(image_reader& reader, std::uint64_t& first, image_fault& fault) {
    if (reader.length < ENTRY_HEADER_SIZE)
        return fault_at(fault, 0, NO_CHAIN);
    const std::uint64_t end = end_record_offset(reader);
    unsigned char magic[MAGIC_SIZE];
    if (!read_small(reader, end, magic, MAGIC_SIZE, true, fault))
        return false;
    // A first header needs room for itself before the end record.
    if (get_u32(magic) != END_MAGIC || end < ENTRY_HEADER_SIZE)
        return fault_at(fault, end, NO_CHAIN);

    const std::uint64_t last_start = end - ENTRY_HEADER_SIZE;
    failed_offsets failed;
    // Blocks overlap so that no magic is split between two.
    for (std::uint64_t block = 0; block <= last_start;
         block += READ_WINDOW_SIZE - (MAGIC_SIZE - 1)) {
        auto length = static_cast<std::size_t>(
            std::min<std::uint64_t>(READ_WINDOW_SIZE, last_start + MAGIC_SIZE - block));
        if (!read_image_bytes(reader, block, reader.block, length, fault))
            return false;
        switch (try_block(reader, block, length, failed, first, fault)) {
        case trial::found:
            return true;
        case trial::error:
            return false;
        case trial::too_many:
            return fault_at(fault, first, "too many entry headers to search");
        case trial::fails:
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

bool check_fill(image_reader& reader, std::uint64_t fill_at, std::uint32_t size,
                std::uint64_t number, image_fault& fault) {
    unsigned char fill[3];
    const std::size_t fill_size = fill_length(size);
    if (!read_small(reader, fill_at, fill, fill_size, size < READ_WINDOW_SIZE, fault))
        return false;
    for (std::size_t i = 0; i < fill_size; ++i)
        if (fill[i] != 0)
            return fault_at(fault, fill_at + i, entry_fault(number, "non-zero fill byte"));
    return true;
}

bool check_end_record(image_reader& reader, image_fault& fault) {
    const std::uint64_t end = end_record_offset(reader);
    unsigned char record[ENTRY_HEADER_SIZE];
    if (!read_small(reader, end, record, ENTRY_HEADER_SIZE, true, fault))
        return false;
    for (std::size_t i = MAGIC_SIZE; i < ENTRY_HEADER_SIZE; ++i)
        if (record[i] != 0)
            return fault_at(fault, end + i, "end record: non-zero byte");
    return true;
}

std::string field_text(const unsigned char* field, std::size_t width) {
    const char* begin = reinterpret_cast<const char*>(field);
    return std::string(begin, strnlen(begin, width));
}

} // namespace

bool read_image_bytes(image_reader& reader, std::uint64_t offset, unsigned char* out,
                      std::size_t length, image_fault& fault) {
    std::int64_t n = read_at(reader.fd, offset, out, length);
    if (n < 0)
        return system_fault(fault, errno);
    if (static_cast<std::size_t>(n) < length)
        fault = {0, std::string(FILE_CHANGED_SIZE)};
    return n == static_cast<std::int64_t>(length);
}

bool start_reading(image_reader& reader, int fd, image_fault& fault) {
    file_status status;
    if (!status_of(fd, status))
        return system_fault(fault, errno);
    if (status.directory)
        return system_fault(fault, EISDIR);
    std::uint64_t length = 0;
    if (!seek_length(fd, length))
        return system_fault(fault, errno);
    reader.fd = fd;
    reader.length = length;
    reader.window_start = reader.far_start = 0;
    reader.window_used = reader.far_used = 0;
    return true;
}

bool start_walk(image_reader& reader, entry_walk& walk, image_fault& fault) {
    walk = {};
    walk.image_length = reader.length;
    if (!find_first_header(reader, walk.first_header, fault))
        return false;
    walk.at = walk.previous = walk.first_header;
    return true;
}

walk_step next_entry(image_reader& reader, entry_walk& walk, image_entry& entry,
                     image_fault& fault) {
    if (walk.at == end_record_offset(reader))
        return check_end_record(reader, fault) ? walk_step::end : walk_step::fault;
    unsigned char header[ENTRY_HEADER_SIZE];
    if (!read_small(reader, walk.at, header, ENTRY_HEADER_SIZE,
                    walk.at - walk.previous < READ_WINDOW_SIZE, fault))
        return walk_step::fault;
    const std::uint64_t number = walk.entries + 1;
    if (!check_field(header + NAME_OFFSET, NAME_FIELD_SIZE, walk.at + NAME_OFFSET, number, "name",
                     fault) ||
        !check_field(header + TYPE_OFFSET, TYPE_FIELD_SIZE, walk.at + TYPE_OFFSET, number, "type",
                     fault))
        return walk_step::fault;
    const std::uint32_t size = get_u32(header + SIZE_OFFSET);
    if (!check_fill(reader, walk.at + ENTRY_HEADER_SIZE + size, size, number, fault))
        return walk_step::fault;
    entry = {number, walk.at, size, field_text(header + NAME_OFFSET, NAME_FIELD_SIZE),
             field_text(header + TYPE_OFFSET, TYPE_FIELD_SIZE)};
    walk.previous = walk.at;
    walk.at += entry_length(size);
    walk.entries = number;
    return walk_step::entry;
}

bool check_image(image_reader& reader, entry_walk& walk, image_fault& fault) {
    if (!start_walk(reader, walk, fault))
        return false;
    image_entry entry;
    walk_step step;
    while ((step = next_entry(reader, walk, entry, fault)) == walk_step::entry) {
    }
    return step == walk_step::end;
}
