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
            EXPECT_FALSE(read_entry_data(reader, first, fault,
                                         [](const unsigned char*, std::size_t) { return true; }));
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
// the line for whatever a walk then finds wrong.
TEST(Reader, AnImageRewrittenWhileReadChanged) {
    temp_dir temp;
    const fs::path dir = temp.work();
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
    // Whatever a walk of it then finds wrong is said as the change.
    image_fault damage;
    damage.what = "offset 5: entry 1: no entry header here";
    EXPECT_EQ(fault_reason(reader, damage), "file changed while it was read");
    sys_close_file(fd);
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

} // namespace
