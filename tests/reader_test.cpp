// The reader in this process, on images made here: what a walk finds, and
// the first fault it meets, without a program in between.
#include "common/file.h"
#include "harness.h"
#include "image/image.h"
#include "image/reader.h"
#include "image/walk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

image_reader reader;

struct walked {
    std::vector<std::string> entries; // "number offset size name type"
    std::uint64_t first_header = 0;
    std::string fault; // empty for a sound image
};

// Walks the image file at `path`, which starts with `leading`.
walked walk_file(const fs::path& path, const leading_entries& leading = {}) {
    int fd = open_input(path.c_str()).fd;
    walked result;
    image_fault fault;
    entry_walk walk;
    if (fd < 0 || !start_reading(reader, fd, fault) || !start_walk(reader, walk, leading, fault)) {
        result.fault = fault.what;
        sys_close_file(fd);
        return result;
    }
    result.first_header = walk.first_header;
    image_entry entry;
    walk_step step;
    while ((step = next_entry(reader, walk, entry, fault)) == walk_step::entry)
        result.entries.push_back(std::to_string(entry.number) + " " + std::to_string(entry.offset) +
                                 " " + std::to_string(entry.size) + " " + entry.name + " " +
                                 entry.type);
    if (step == walk_step::fault)
        result.fault = fault.what;
    sys_close_file(fd);
    return result;
}

walked walk_image(const std::string& image) {
    temp_dir temp;
    const fs::path path = temp.work() / "image";
    write_file(path, image);
    return walk_file(path);
}

TEST(Reader, WalksEveryEntryFromTheFirstHeader) {
    const std::string image = "PRE" + entry("a", "bin", "x") +
                              entry(std::string(31, 'n'), "dat", "") + entry("", "", "12345") +
                              END_RECORD;
    walked result = walk_image(image);
    EXPECT_EQ(result.fault, "");
    EXPECT_EQ(result.first_header, 3u);
    EXPECT_EQ(result.entries,
              (std::vector<std::string>{"1 3 1 a bin", "2 51 0 " + std::string(31, 'n') + " dat",
                                        "3 95 5  "}));
}

// A prefix that looks like a start three times over: magic bytes alone, a
// header whose size jumps past the end, and a header whose walk ends
// elsewhere.
TEST(Reader, FindsTheOneStartWhoseWalkEndsOnTheEndRecord) {
    const std::string prefix =
        "\x70\x41\x17\x04"s + header("far", "bin", 0xFFFFFF00) + header("off", "bin", 1);
    walked result = walk_image(prefix + entry("real", "bin", "data") + END_RECORD);
    EXPECT_EQ(result.fault, "");
    EXPECT_EQ(result.first_header, prefix.size());
    EXPECT_EQ(result.entries, (std::vector<std::string>{"1 92 4 real bin"}));
}

TEST(Reader, StopsAtTheFirstFault) {
    const std::string good =
        "PRE" + entry("a", "bin", "x") + entry("bb", "dat", "yyyy") + END_RECORD;
    // Entry 1's one data byte at offset 47 is followed by fill at 48-50.
    auto bad_fill_at = [&](std::size_t at) {
        std::string image = good;
        image[at] = '\x01';
        return image;
    };
    std::string bad_end = good;
    bad_end[good.size() - 1] = '\x01';
    const struct {
        std::string image;
        std::string fault;
        std::size_t entries;
    } rows[] = {
        {bad_fill_at(48), "offset 48: entry 1: non-zero fill byte", 0},
        {bad_fill_at(49), "offset 49: entry 1: non-zero fill byte", 0},
        {bad_fill_at(50), "offset 50: entry 1: non-zero fill byte", 0},
        {bad_end, "offset 142: end record: non-zero byte", 2},
        {good.substr(0, 99), "not an image: it does not end with an end record", 0},
        {END_RECORD, "offset 0: no entries end on an end record at the end of the file", 0},
    };
    for (const auto& row : rows) {
        walked result = walk_image(row.image);
        EXPECT_EQ(result.fault, row.fault);
        EXPECT_EQ(result.entries.size(), row.entries) << row.fault;
    }
}

// An image cut while it is read, as one being built again: the walk and the
// data that are read after the cut say the file changed.
TEST(Reader, AnImageCutDuringTheWalkChangedSize) {
    temp_dir temp;
    const fs::path path = temp.work() / "image";
    const std::string data = pattern(3 * READ_WINDOW_SIZE);
    const std::string image = "PRE" + entry("a", "bin", data) + entry("b", "bin", "y") + END_RECORD;
    for (bool read_data : {false, true}) {
        write_file(path, image);
        int fd = open_input(path.c_str()).fd;
        image_fault fault;
        entry_walk walk;
        image_entry first;
        ASSERT_TRUE(start_reading(reader, fd, fault) && start_walk(reader, walk, {}, fault));
        ASSERT_EQ(next_entry(reader, walk, first, fault), walk_step::entry);
        fs::resize_file(path, 3 + ENTRY_HEADER_SIZE + READ_WINDOW_SIZE);
        if (read_data) {
            EXPECT_FALSE(
                read_entry_data(reader, first, fault, [](const unsigned char*, std::size_t) {}));
        } else {
            image_entry second;
            EXPECT_EQ(next_entry(reader, walk, second, fault), walk_step::fault);
        }
        EXPECT_EQ(fault.what, "file changed while it was read");
        sys_close_file(fd);
    }
}

// An image rewritten to the same length while it is read: only its change
// time tells, and the reader's check after the last read says so, as does
// every walk the commands make.
TEST(Reader, AnImageRewrittenWhileReadChanged) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = death_test_path("rewritten");
    fs::create_directories(dir);
    const fs::path path = dir / "image";
    const std::string image = SHELL + fixed_entries() + entry("a", "bin", "x") + END_RECORD;
    write_file(path, image);
    int fd = open_input(path.c_str()).fd;
    image_fault fault;
    entry_walk walk;
    ASSERT_TRUE(start_reading(reader, fd, fault) &&
                start_walk(reader, walk, builtin_leading_entries(), fault));
    EXPECT_TRUE(unchanged_since_start(reader, fault));
    rewrite_file(path, image, reader.change_time);
    EXPECT_FALSE(unchanged_since_start(reader, fault));
    EXPECT_EQ(fault.what, "file changed while it was read");
    EXPECT_EXIT(walk_all(reader, path.c_str(), walk, [](const image_entry&) {}),
                testing::ExitedWithCode(1),
                "^" + path.string() + ": file changed while it was read\n$");
    sys_close_file(fd);
    fs::remove_all(dir);
}

// The walk's bounds: a header that ends where the end record starts, and a
// first header at offset 0 that is also the last possible one.
TEST(Reader, TakesEmptyEntriesAtTheBounds) {
    const struct {
        std::string image;
        std::vector<std::string> entries;
    } rows[] = {
        {"PRE" + entry("a", "bin", "x") + entry("e", "bin", "") + END_RECORD,
         {"1 3 1 a bin", "2 51 0 e bin"}},
        {entry("e", "bin", "") + END_RECORD, {"1 0 0 e bin"}},
    };
    for (const auto& row : rows) {
        walked result = walk_image(row.image);
        EXPECT_EQ(result.fault, "");
        EXPECT_EQ(result.entries, row.entries);
    }
}

// Every fourth byte of this prefix starts a candidate, each a header of its
// own whose size (the magic again) reaches past the end.
TEST(Reader, SearchesAPrefixOfRepeatedMagic) {
    std::string prefix;
    for (int i = 0; i < 4096; ++i)
        prefix += "\x70\x41\x17\x04";
    walked result = walk_image(prefix + entry("a", "bin", "x") + END_RECORD);
    EXPECT_EQ(result.fault, "");
    EXPECT_EQ(result.first_header, prefix.size());
}

// Only walks that fail count toward the search's limit: a sound image
// lists whatever its number of entries.
TEST(Reader, WalksASoundImageOfAnyLength) {
    const std::size_t count = 300000;
    std::string image = "PRE";
    for (std::size_t i = 0; i < count; ++i)
        image += header("e", "bin", 0);
    walked result = walk_image(image + END_RECORD);
    EXPECT_EQ(result.fault, "");
    EXPECT_EQ(result.first_header, 3u);
    EXPECT_EQ(result.entries.size(), count);
}

// The first header worked out the slow way: from each offset in turn, the
// walk the image layout describes.
std::int64_t first_header_by_hand(const std::string& image) {
    if (image.size() < 88 || image.compare(image.size() - 44, 4, "\x17\x04\x70\x41") != 0)
        return -1;
    const std::uint64_t end = image.size() - 44;
    for (std::uint64_t start = 0; start + 44 <= end; ++start) {
        std::uint64_t at = start;
        while (at + 44 <= end && image.compare(at, 4, "\x70\x41\x17\x04") == 0) {
            std::uint64_t size = 0;
            for (int i = 3; i >= 0; --i)
                size = size << 8 | static_cast<unsigned char>(image[at + 40 + i]);
            at += 44 + size + (4 - size % 4) % 4;
        }
        if (at == end)
            return static_cast<std::int64_t>(start);
    }
    return -1;
}

// Images pieced together from magic numbers, headers of small sizes that
// land on one another, stray bytes and end records: the search must find
// what the slow way finds, however the walks meet and part.
TEST(Reader, FindsTheFirstHeaderTheSlowWayFinds) {
    std::mt19937 random(7);
    auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    for (int round = 0; round < 3000 && !HasFailure(); ++round) {
        std::string image;
        for (unsigned piece = 0, pieces = 1 + below(40); piece < pieces; ++piece) {
            switch (below(5)) {
            case 0:
                image += "\x70\x41\x17\x04";
                break;
            case 1:
                image += header("h", "bin", below(4) == 0 ? below(200) : 4 * below(8));
                break;
            case 2:
                image += std::string(1 + below(6), static_cast<char>(below(3)));
                break;
            case 3:
                image += entry("e", "", std::string(below(9), 'd'));
                break;
            default:
                image += END_RECORD;
            }
        }
        image += END_RECORD;
        const std::int64_t expected = first_header_by_hand(image);
        walked result = walk_image(image);
        if (expected < 0)
            EXPECT_NE(result.fault, "") << "round " << round;
        else
            EXPECT_EQ(result.first_header, static_cast<std::uint64_t>(expected))
                << "round " << round << ": " << result.fault;
    }
}

// What this process has read so far, by any call: bytes and read calls.
// Zero where the system doesn't say.
struct read_count {
    std::int64_t bytes = 0;
    std::int64_t calls = 0;
};

read_count reads_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    read_count count;
    while (io >> key >> value) {
        if (key == "rchar:")
            count.bytes = value;
        if (key == "syscr:")
            count.calls = value;
    }
    return count;
}

std::string repeated_cell(const std::string& cell, std::size_t size) {
    std::string out;
    while (out.size() < size)
        out += cell;
    out.resize(size);
    return out;
}

// A 12-byte cell whose size field, 40 bytes on (in the cell three further
// on), makes a walk land `jump` bytes further on, on another such cell.
std::string jumping_cell(std::uint32_t jump) {
    return "\x70\x41\x17\x04"s + le32(jump - 44) + std::string(4, '\0');
}

struct hostile_row {
    const char* name;
    std::string (*prefix)(std::size_t size);
};

void PrintTo(const hostile_row& row, std::ostream* os) {
    *os << row.name;
}

constexpr std::size_t MIB = 1024 * 1024;
// Zeros after the prefix, where its walks' jumps land.
constexpr std::size_t ZEROS = 8 * MIB;

const hostile_row HOSTILE[] = {
    {"repeated_magic", [](std::size_t size) { return repeated_cell("\x70\x41\x17\x04", size); }},
    {"planted_magic",
     [](std::size_t size) {
         std::mt19937 random(3);
         std::string out;
         while (out.size() + 12 <= size)
             out += "\x70\x41\x17\x04"s +
                    le32(static_cast<std::uint32_t>(MIB + random() % (ZEROS - MIB)) & ~3u) +
                    std::string(4, static_cast<char>(random()));
         return out;
     }},
    {"cell9",
     [](std::size_t size) { return repeated_cell("\x70\x41\x17\x04\xd0\xff\x00\x00\x00"s, size); }},
    {"chains_that_fail_deep",
     [](std::size_t size) { return repeated_cell(header("h", "bin", 0), size); }},
    {"jumps_just_past_the_window",
     [](std::size_t size) { return repeated_cell(jumping_cell(64 * 1024 + 12), size); }},
    {"jumps_just_past_the_far_read",
     [](std::size_t size) { return repeated_cell(jumping_cell(132), size); }},
    // Every eighth header starts a walk that passes the fixed components.
    {"fixed_components_over_and_over",
     [](std::size_t size) {
         std::string cell;
         for (const component& c : COMPONENTS)
             cell += header(c.name, c.type, 0);
         return repeated_cell(cell, size);
     }},
};

class SearchCost : public testing::TestWithParam<hostile_row> {};

// However the prefix is built, the search reads each byte of the file a
// few times at most: no trial costs a block of its own. So for any first
// header, and for one where the fixed components start.
TEST_P(SearchCost, ReadsEachByteAFewTimes) {
    if (reads_so_far().calls == 0)
        GTEST_SKIP() << "no /proc/self/io here";
    for (bool fixed : {false, true}) {
        SCOPED_TRACE(fixed ? "the fixed components first" : "any first header");
        temp_dir temp;
        const fs::path path = temp.work() / "image";
        const std::string prefix = GetParam().prefix(MIB);
        write_file(path, prefix);
        fs::resize_file(path, prefix.size() + ZEROS);
        {
            std::ofstream out(path, std::ios::binary | std::ios::app);
            out << (fixed ? fixed_entries() : "") + entry("a", "bin", "x") + END_RECORD;
        }
        const auto file_size = static_cast<std::int64_t>(fs::file_size(path));
        const read_count before = reads_so_far();
        walked result = walk_file(path, fixed ? builtin_leading_entries() : leading_entries{});
        const read_count after = reads_so_far();
        EXPECT_EQ(result.fault, "");
        EXPECT_EQ(result.first_header, prefix.size() + ZEROS);
        EXPECT_LE(after.bytes - before.bytes, 5 * file_size);
        EXPECT_LE(after.calls - before.calls, file_size / 4096);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, SearchCost, testing::ValuesIn(HOSTILE), row_name());

} // namespace
