// The file layer's loops on the fake system, where every call can be made
// to move fewer bytes than asked.
#include "common/file.h"
#include "fake_system.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Reads of 7 bytes: each piece must come from where the last one ended.
TEST(FileLayer, ReadAtGoesOnWhereAShortReadEnded) {
    fake::reset();
    const std::string data = pattern(100);
    fake::put("f", data);
    fake::faults short_reads;
    short_reads.most_per_read = 7;
    fake::set_faults("f", short_reads);
    int fd = open_input("f").fd;
    std::string got(50, '\0');
    moved_bytes n = read_at(fd, 10, got.data(), got.size());
    EXPECT_EQ(n.count, 50u);
    EXPECT_EQ(n.error, 0);
    EXPECT_EQ(got, data.substr(10, 50));
    // Past the end it stops short, without an error.
    n = read_at(fd, 90, got.data(), got.size());
    EXPECT_EQ(n.count, 10u);
    EXPECT_EQ(got.substr(0, 10), data.substr(90));
    sys_close_file(fd);
}

// Writes that move 7 bytes at a time, at an offset, leave the position alone.
TEST(FileLayer, WriteAllAtGoesOnWhereAShortWriteEnded) {
    fake::reset();
    fake::put("f", std::string(40, '.'));
    fake::faults short_writes;
    short_writes.most_per_write = 7;
    fake::set_faults("f", short_writes);
    int fd = open_input("f").fd;
    const std::string data = pattern(30);
    moved_bytes n = write_all_at(fd, 5, data.data(), data.size());
    EXPECT_EQ(n.count, 30u);
    EXPECT_EQ(fake::contents("f"), std::string(5, '.') + data + std::string(5, '.'));
    EXPECT_EQ(write_all(fd, "ab", 2).count, 2u);
    EXPECT_EQ(fake::contents("f").substr(0, 2), "ab");
    sys_close_file(fd);
}

} // namespace
