// The entry writer in this process: what reaches the image when an input
// changes under the copy. A failure ends the process, so those cases run as
// death tests, each in a child of its own.
#include "common/file.h"
#include "harness.h"
#include "image/image.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t INPUT_SIZE = 200000;
constexpr off_t CUT_AT = 101000;

// Packs data.bin (INPUT_SIZE bytes) as one entry into out.img.
void pack_one_input() {
    image_stream image;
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

TEST_P(InputCutDuringTheKernelCopy, FailsTheBuild) {
#ifndef ORV_HAVE_SPLICE
    GTEST_SKIP() << "built without splice";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    temp_dir temp;
    working_in here(temp.work());
    write_file("data.bin", pattern(INPUT_SIZE));
    between_splices = GetParam().cut;
    EXPECT_EXIT(pack_one_input(), testing::ExitedWithCode(1),
                "^data.bin: file changed size while it was read\n$");
    between_splices = nullptr;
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

} // namespace
