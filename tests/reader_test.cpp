// The reader in this process, on images made here: what a walk finds, and
// the first fault it meets, without a program in between.
#include "common/file.h"
#include "harness.h"
#include "image/reader.h"

#include <gtest/gtest.h>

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

walked walk_image(const std::string& image) {
    temp_dir temp;
    const fs::path path = temp.work() / "image";
    write_file(path, image);
    int fd = open_input(path.c_str());
    walked result;
    image_fault fault;
    entry_walk walk;
    if (fd < 0 || !start_reading(reader, fd, fault) || !start_walk(reader, walk, fault)) {
        result.fault = fault.what;
        close_file(fd);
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
    close_file(fd);
    return result;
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
    std::string bad_fill = good;
    bad_fill[49] = '\x01';
    std::string bad_end = good;
    bad_end[good.size() - 1] = '\x01';
    const struct {
        std::string image;
        std::string fault;
        std::size_t entries;
    } rows[] = {
        {bad_fill, "offset 49: entry 1: non-zero fill byte", 0},
        {bad_end, "offset 142: end record: non-zero byte", 2},
        {good.substr(0, 99), "offset 55: no entries end on an end record at the end of the file",
         0},
        {END_RECORD, "offset 0: no entries end on an end record at the end of the file", 0},
    };
    for (const auto& row : rows) {
        walked result = walk_image(row.image);
        EXPECT_EQ(result.fault, row.fault);
        EXPECT_EQ(result.entries.size(), row.entries) << row.fault;
    }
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

} // namespace
