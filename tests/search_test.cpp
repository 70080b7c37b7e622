// The search for the first header, in this process: which offset it finds
// among candidates that look like a start, and what it costs on prefixes
// built to be slow to search.
#include "common/file.h"
#include "harness.h"
#include "image/image.h"
#include "image/search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

struct searched {
    std::uint64_t first_header = 0;
    std::string fault; // empty where one was found
};

// Searches the image file at `path`, which starts with `leading`.
searched search_file(const fs::path& path, const leading_entries& leading = {}) {
    auto reader = std::make_unique<image_reader>();
    const int fd = open_input(path.c_str()).fd;
    searched result;
    image_fault fault;
    if (fd < 0 || !start_reading(*reader, fd, fault) ||
        !find_start(*reader, leading, result.first_header, fault))
        result.fault = fd < 0 ? "not opened" : fault.what;
    (void)sys_close_file(fd);
    return result;
}

searched search_image(const std::string& image) {
    temp_dir temp;
    const fs::path path = temp.work() / "image";
    write_file(path, image);
    return search_file(path);
}

// A prefix that looks like a start three times over: magic bytes alone, a
// header whose size jumps past the end, and a header whose walk ends
// elsewhere.
TEST(Search, FindsTheOneStartWhoseWalkEndsOnTheEndRecord) {
    const std::string prefix =
        "\x70\x41\x17\x04"s + header("far", "bin", 0xFFFFFF00) + header("off", "bin", 1);
    searched result = search_image(prefix + entry("real", "bin", "data") + END_RECORD);
    EXPECT_EQ(result.fault, "");
    EXPECT_EQ(result.first_header, prefix.size());
}

// Every fourth byte of this prefix starts a candidate, each a header of its
// own whose size (the magic again) reaches past the end.
TEST(Search, SearchesAPrefixOfRepeatedMagic) {
    std::string prefix;
    for (int i = 0; i < 4096; ++i)
        prefix += "\x70\x41\x17\x04";
    searched result = search_image(prefix + entry("a", "bin", "x") + END_RECORD);
    EXPECT_EQ(result.fault, "");
    EXPECT_EQ(result.first_header, prefix.size());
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
TEST(Search, FindsTheFirstHeaderTheSlowWayFinds) {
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
        searched result = search_image(image);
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
        searched result = search_file(path, fixed ? builtin_leading_entries() : leading_entries{});
        const read_count after = reads_so_far();
        EXPECT_EQ(result.fault, "");
        EXPECT_EQ(result.first_header, prefix.size() + ZEROS);
        EXPECT_LE(after.bytes - before.bytes, 5 * file_size);
        EXPECT_LE(after.calls - before.calls, file_size / 4096);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, SearchCost, testing::ValuesIn(HOSTILE), row_name());

} // namespace
