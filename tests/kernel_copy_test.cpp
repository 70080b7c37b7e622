// The kernel copy, in this process: whatever way the bytes take, they reach
// the output whole and in order, and a failure names the side that failed
// and leaves nothing behind for the next copy. Last, what the writer makes
// of an input cut while the kernel copies it.
#include "common/file.h"
#include "common/kernel_copy.h"
#include "harness.h"
#include "image/image.h"
#include "image/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#ifdef ORV_HAVE_FALLOCATE
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

// The seam into the kernel copy: orv_tests links with --wrap=splice, so
// that each splice of the library comes here. After one that moved bytes of
// a file (not the pipe) into the pipe, and before they leave it, the test's
// hook may cut that file, where the pipe refers to its cached pages.
void (*between_splices)(int in) = nullptr;
// Where this gives an error number, a splice out of a file fails with it
// instead, moving nothing.
int (*failing_splice)(int in) = nullptr;

#ifdef ORV_HAVE_SPLICE
extern "C" ssize_t __real_splice(int in, loff_t* in_offset, int out, loff_t* out_offset,
                                 std::size_t length, unsigned flags);
extern "C" ssize_t __wrap_splice(int in, loff_t* in_offset, int out, loff_t* out_offset,
                                 std::size_t length, unsigned flags) {
    struct stat from;
    const bool from_file = fstat(in, &from) == 0 && !S_ISFIFO(from.st_mode);
    if (from_file && failing_splice != nullptr) {
        if (int error = failing_splice(in)) {
            errno = error;
            return -1;
        }
    }
    ssize_t n = __real_splice(in, in_offset, out, out_offset, length, flags);
    if (n > 0 && between_splices != nullptr && from_file)
        between_splices(in);
    return n;
}
#endif

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

class KernelCopy : public testing::Test {
  protected:
    void SetUp() override {
        if (!kernel_copy_available())
            GTEST_SKIP() << "built without a kernel copy";
    }

    // An input file holding `data`, open for reading.
    int input(const std::string& name, const std::string& data) {
        write_file(temp_.work() / name, data);
        return track(open_input((temp_.work() / name).c_str()).fd);
    }

    int output(const std::string& name, int flags = 0) {
        return track(open((temp_.work() / name).c_str(), O_WRONLY | O_CREAT | flags, 0644));
    }

    int track(int fd) {
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }

    void TearDown() override {
        for (int fd : fds_)
            close(fd);
    }

    temp_dir temp_;
    std::vector<int> fds_;
};

// Past the first piece, after bytes already in the output, and off the page
// alignment, as an entry's data always is.
TEST_F(KernelCopy, MovesEveryByteInOrder) {
    const std::string data = pattern(2 * MIB + MIB / 2 + 3);
    int in = input("in", data);
    int out = output("out");
    ASSERT_EQ(write(out, "header", 6), 6);
    kernel_copy copy = copy_in_kernel(in, out, data.size());
    EXPECT_EQ(copy.moved, data.size());
    EXPECT_EQ(copy.read_error, 0);
    EXPECT_EQ(copy.write_error, 0);
    EXPECT_TRUE(read_file(temp_.work() / "out") == "header" + data);
}

// An output opened for appending refuses splice once the bytes are in the
// pipe: they must still arrive, in order.
TEST_F(KernelCopy, OutputThatRefusesSpliceStillGetsEveryByte) {
    const std::string data = pattern(MIB + 7);
    int in = input("in", data);
    int out = output("out", O_APPEND);
    kernel_copy copy = copy_in_kernel(in, out, data.size());
    EXPECT_EQ(copy.moved, data.size());
    EXPECT_EQ(copy.write_error, 0);
    EXPECT_TRUE(read_file(temp_.work() / "out") == data);
}

TEST_F(KernelCopy, StopsWithoutErrorWhereTheInputEnds) {
    const std::string data = pattern(MIB + 9);
    int in = input("in", data);
    int out = output("out");
    kernel_copy copy = copy_in_kernel(in, out, 3 * MIB);
    EXPECT_EQ(copy.moved, data.size());
    EXPECT_EQ(copy.read_error, 0);
    EXPECT_EQ(copy.write_error, 0);
    EXPECT_TRUE(read_file(temp_.work() / "out") == data);
}

// A failed write is the output's; what was read for it must not turn up in
// the next copy's output.
TEST_F(KernelCopy, FailedWriteBlamesTheOutputAndLeavesNothingBehind) {
    int full = track(open("/dev/full", O_WRONLY));
    kernel_copy failed = copy_in_kernel(input("first", pattern(MIB + 1)), full, MIB + 1);
    EXPECT_EQ(failed.write_error, ENOSPC);
    EXPECT_EQ(failed.read_error, 0);
    EXPECT_EQ(failed.moved, 0u);

    const std::string data(2 * MIB, 'b');
    int out = output("out");
    kernel_copy copy = copy_in_kernel(input("second", data), out, data.size());
    EXPECT_EQ(copy.moved, data.size());
    EXPECT_TRUE(read_file(temp_.work() / "out") == data);
}

// A directory can't be read at all: nothing moves and no error is claimed,
// so that the caller's own read reports it.
TEST_F(KernelCopy, LeavesAnInputItCanNotMoveToTheCaller) {
    int in = track(open_input(temp_.work().c_str()).fd);
    kernel_copy copy = copy_in_kernel(in, output("out"), 4096);
    EXPECT_EQ(copy.moved, 0u);
    EXPECT_EQ(copy.read_error, 0);
    EXPECT_EQ(copy.write_error, 0);
}

// The way taken where splice is refused: after bytes already in the output,
// in pieces it chooses itself, and stopping where the input ends.
TEST_F(KernelCopy, CopyFileRangeMovesEveryByteAndStopsAtTheEnd) {
#ifndef ORV_HAVE_COPY_FILE_RANGE
    GTEST_SKIP() << "built without copy_file_range";
#endif
    const std::string data = pattern(3 * MIB + 5);
    for (std::uint64_t asked : {std::uint64_t{data.size()}, 4 * MIB}) {
        int in = input("in", data);
        int out = output("out", O_TRUNC);
        ASSERT_EQ(write(out, "header", 6), 6);
        kernel_copy copy = copy_by_range(in, out, asked);
        EXPECT_EQ(copy.moved, data.size());
        EXPECT_EQ(copy.read_error, 0);
        EXPECT_EQ(copy.write_error, 0);
        EXPECT_TRUE(read_file(temp_.work() / "out") == "header" + data);
    }
}

// What unpacking uses: bytes from the middle of the image, whose own
// position stays where it was.
TEST_F(KernelCopy, CopyFromAnOffsetLeavesTheInputsPosition) {
    const std::string data = pattern(3 * MIB + 5);
    // Input and output on ext4, across file systems (where copy_file_range
    // is refused), and both on tmpfs (where it works from the offset).
    std::vector<std::pair<fs::path, fs::path>> folders = {{temp_.work(), temp_.work()}};
    if (fs::is_directory("/dev/shm")) {
        folders.push_back({temp_.work(), "/dev/shm"});
        folders.push_back({"/dev/shm", "/dev/shm"});
    }
    for (const auto& [in_folder, out_folder] : folders) {
        SCOPED_TRACE(in_folder.string() + " to " + out_folder.string());
        temp_dir from(in_folder), where(out_folder);
        write_file(from.work() / "in", data);
        int in = track(open_input((from.work() / "in").c_str()).fd);
        const fs::path path = where.work() / "out";
        int out = track(open(path.c_str(), O_WRONLY | O_CREAT, 0644));
        start_output(out);
        kernel_copy copy = copy_range_at(in, 1000, out, 2 * MIB + 1);
        EXPECT_EQ(copy.moved, 2 * MIB + 1);
        // Past the end, it stops where the input does.
        EXPECT_EQ(copy_range_at(in, data.size() - 5, out, 100).moved, 5u);
        release_reservation(out);
        EXPECT_TRUE(read_file(path) ==
                    data.substr(1000, 2 * MIB + 1) + data.substr(data.size() - 5));
        EXPECT_EQ(lseek(in, 0, SEEK_CUR), 0);
    }
}

// Offsets past 4 GiB reach the kernel whole, in a 32-bit build too.
TEST_F(KernelCopy, CopiesFromPastFourGiB) {
    constexpr std::uint64_t AT = (std::uint64_t{5} << 30) + 3;
    const std::string data = pattern(3 * 65536 + 5);
    std::vector<fs::path> folders = {temp_.work()};
    if (fs::is_directory("/dev/shm"))
        folders.push_back("/dev/shm");
    for (const fs::path& folder : folders) {
        SCOPED_TRACE(folder.string());
        temp_dir where(folder);
        const fs::path in_path = where.work() / "in";
        write_file(in_path, "");
        {
            std::fstream in(in_path, std::ios::in | std::ios::out | std::ios::binary);
            in.seekp(static_cast<std::streamoff>(AT));
            in.write(data.data(), static_cast<std::streamsize>(data.size()));
            ASSERT_TRUE(in.good());
        }
        int in = track(open_input(in_path.c_str()).fd);
        const fs::path path = where.work() / "out";
        int out = track(open(path.c_str(), O_WRONLY | O_CREAT, 0644));
        start_output(out);
        EXPECT_EQ(copy_range_at(in, AT, out, data.size()).moved, data.size());
        release_reservation(out);
        EXPECT_TRUE(read_file(path) == data);
    }
}

constexpr std::size_t INPUT_SIZE = 200000;
constexpr off_t CUT_AT = 101000;

// Packs data.bin (INPUT_SIZE bytes) as one entry into out.img.
// The image being packed, for a look at it between splices.
image_stream packing;

void pack_one_input() {
    image_stream& image = packing;
    open_image(image, "out.img", {"data.bin"});
    write_entry(image, "data.bin", "data", "bin");
    write_end_record(image);
    close_image(image);
}

struct cut_row {
    const char* name;
    void (*cut)(int);
};

void PrintTo(const cut_row& row, std::ostream* os) {
    *os << row.name;
}

// Between the splice into the pipe and the one out of it (the input is open
// read only, so it is cut by name), the kernel zeroes the tail of the cut
// page in place: without a check the image takes those
// zeros, and the input's size is right again by the time it is read.
const cut_row CUTS[] = {
    {"cut", [](int) { ASSERT_EQ(truncate("data.bin", CUT_AT), 0); }},
    {"cut_and_regrown",
     [](int) {
         // Past any coarse clock's tick, so the cut's change time differs
         // from the one taken before the copy on every kernel.
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         ASSERT_EQ(truncate("data.bin", CUT_AT), 0);
         ASSERT_EQ(truncate("data.bin", INPUT_SIZE), 0);
     }},
};

class InputCutDuringTheKernelCopy : public testing::TestWithParam<cut_row> {};

// A failure ends the process, so these run as death tests, each in a child
// of its own.
TEST_P(InputCutDuringTheKernelCopy, FailsTheBuild) {
#ifndef ORV_HAVE_SPLICE
    GTEST_SKIP() << "built without splice";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = death_test_path(std::string("cut-") + GetParam().name);
    fs::create_directories(dir);
    {
        working_in here(dir);
        write_file("data.bin", pattern(INPUT_SIZE));
        between_splices = GetParam().cut;
        EXPECT_EXIT(pack_one_input(), testing::ExitedWithCode(1),
                    "^data.bin: file changed size while it was read\n$");
        between_splices = nullptr;
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Rows, InputCutDuringTheKernelCopy, testing::ValuesIn(CUTS), row_name());

// The check itself: an input left alone passes it, with every byte in place.
TEST(KernelCopyCheck, InputLeftAlonePasses) {
    temp_dir temp;
    working_in here(temp.work());
    const std::string data = pattern(INPUT_SIZE);
    write_file("data.bin", data);
    between_splices = [](int) {};
    pack_one_input();
    between_splices = nullptr;
    EXPECT_TRUE(read_file("out.img") == entry("data", "bin", data) + END_RECORD);
}

// On ext4 the kernel copy reserves the input's range first, once the image
// is past its first few megabytes, as this input takes it. A build that
// fails part way must not keep the blocks reserved past the image's end:
// the input here is cut after its first megabyte has gone into the pipe.
TEST(KernelCopyReservation, FailedBuildKeepsNoBlocksPastTheEnd) {
#ifndef ORV_HAVE_FALLOCATE
    GTEST_SKIP() << "built without fallocate";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child re-runs this test: both must find the same folder.
    const fs::path dir = death_test_path("reservation");
    struct statfs system;
    fs::create_directories(dir);
    if (statfs(dir.c_str(), &system) != 0 || system.f_type != EXT4_SUPER_MAGIC)
        GTEST_SKIP() << dir << " is not on ext4";
    working_in here(dir);
    write_file("data.bin", pattern(8 * MIB));
    between_splices = [](int) { ASSERT_EQ(truncate("data.bin", MIB), 0); };
    EXPECT_EXIT(pack_one_input(), testing::ExitedWithCode(1),
                "^data.bin: file changed size while it was read\n$");
    between_splices = nullptr;
    struct stat image;
    ASSERT_EQ(stat("out.img", &image), 0);
    const auto blocks = static_cast<std::uint64_t>(image.st_size + 4095) / 4096 * 4096;
    EXPECT_LE(static_cast<std::uint64_t>(image.st_blocks) * 512, blocks)
        << image.st_size << " bytes in " << image.st_blocks << " blocks of 512";
    fs::remove_all(dir);
#endif
}

#ifdef ORV_HAVE_FALLOCATE
// Blocks the image holds past what is written of it, in bytes, rounded to
// pages: the file itself is kept longer than that, in zeros that take none.
std::int64_t reserved_past_the_end(int fd) {
    struct stat image;
    const off_t written = lseek(fd, 0, SEEK_CUR);
    if (fstat(fd, &image) != 0 || written < 0)
        return -1;
    return image.st_blocks * 512 - (written + 4095) / 4096 * 4096;
}

// The most seen at any point of the copy.
std::int64_t seen_during_the_copy = 0;
#endif

// Space is reserved ahead on ext4, where it pays, and not on tmpfs, where it
// costs; a build that succeeds keeps none of it past its end.
TEST(KernelCopyReservation, OnlyExt4ReservesAndNothingStaysPastTheEnd) {
#ifndef ORV_HAVE_FALLOCATE
    GTEST_SKIP() << "built without fallocate";
#else
    const struct {
        const char* under;
        long type;
        bool reserves;
    } rows[] = {{"/tmp", EXT4_SUPER_MAGIC, true}, {"/dev/shm", TMPFS_MAGIC, false}};
    for (const auto& row : rows) {
        struct statfs system;
        if (statfs(row.under, &system) != 0 || static_cast<long>(system.f_type) != row.type) {
            std::cout << "skipped: " << row.under << " is not of the kind this row needs\n";
            continue;
        }
        temp_dir temp(row.under);
        working_in here(temp.work());
        write_file("data.bin", pattern(6 * MIB));
        seen_during_the_copy = 0;
        between_splices = [](int) {
            seen_during_the_copy =
                std::max(seen_during_the_copy, reserved_past_the_end(packing.fd));
        };
        pack_one_input();
        between_splices = nullptr;
        if (row.reserves)
            EXPECT_GE(seen_during_the_copy, std::int64_t{2 * MIB}) << row.under;
        else
            EXPECT_LE(seen_during_the_copy, 0) << row.under;
        struct stat image;
        ASSERT_EQ(stat("out.img", &image), 0);
        EXPECT_LE(image.st_blocks * 512, (image.st_size + 4095) / 4096 * 4096) << row.under;
    }
#endif
}

} // namespace
