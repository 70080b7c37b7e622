// The entry writer on a fake of the system's calls: short reads and
// writes, interrupted calls and a kernel copy that refuses part way must
// all give the same image, byte for byte; a failed read, write or close
// must name the file it belongs to. A failure ends the process, so those
// cases run as death tests, each in a child of its own.
#include "fake_system.h"
#include "harness.h"
#include "image/image.h"
#include "image/writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

const std::string SHELL_BYTES = "shell";
// Past the size from which the writer hands an input to the kernel copy.
const std::string BIG = pattern(200000);
const std::string SMALL = "small input";

constexpr std::size_t OLD_IMAGE_SIZE = 300000;

// shell.bin, big.bin and small.bin, each without faults, and an out.img
// from an earlier build, longer than the new one: none of its bytes may
// outlast the build, whether it fails or not.
void make_inputs() {
    fake::reset();
    fake::put("shell.bin", SHELL_BYTES);
    fake::put("big.bin", BIG);
    fake::put("small.bin", SMALL);
    fake::put("out.img", std::string(OLD_IMAGE_SIZE, 'x'));
}

const std::vector<std::string> INPUTS = {"big.bin", "small.bin"};

const std::string WHOLE_IMAGE =
    SHELL_BYTES + entry("big", "bin", BIG) + entry("small", "bin", SMALL) + END_RECORD;

// Packs shell.bin and the inputs into out.img as orv-mkfs does; the
// progress lines are left to the caller.
void pack(const std::vector<std::string>& inputs) {
    static image_stream image;
    std::vector<const char*> paths = {"shell.bin"};
    for (const std::string& input : inputs)
        paths.push_back(input.c_str());
    open_image(image, "out.img", paths);
    append_raw_file(image, "shell.bin");
    for (const std::string& input : inputs) {
        argument_parts parts = split_argument(input);
        write_entry(image, input.c_str(), parts.name, parts.type);
    }
    write_end_record(image);
    close_image(image);
}

// ---- builds that succeed whatever the calls do ----

struct success_row {
    const char* name;
    fake::faults image;
    fake::faults input; // of big.bin
    fake::kernel kernel;
};

void PrintTo(const success_row& row, std::ostream* os) {
    *os << row.name;
}

fake::faults interrupted() {
    fake::faults f;
    f.interrupted = true;
    return f;
}

fake::faults most_per_write(std::size_t n) {
    fake::faults f;
    f.most_per_write = n;
    return f;
}

fake::faults most_per_read(std::size_t n) {
    fake::faults f;
    f.most_per_read = n;
    return f;
}

fake::kernel kernel_moving(std::uint64_t most) {
    fake::kernel k;
    k.available = true;
    k.most = most;
    return k;
}

const success_row SUCCESSES[] = {
    {"plain", {}, {}, {}},
    {"short_writes_to_the_image", most_per_write(1000), {}, {}},
    {"short_reads_of_an_input", {}, most_per_read(700), {}},
    {"every_call_interrupted_once", interrupted(), interrupted(), {}},
    {"kernel_copy_moves_everything", {}, {}, kernel_moving(UINT64_MAX)},
    // Splice refused before a byte moved, as for a kind of file it can't
    // take, or after part of the input, as an output that refuses it.
    {"kernel_copy_refused_at_once", {}, {}, kernel_moving(0)},
    {"kernel_copy_refused_part_way", most_per_write(3000), {}, kernel_moving(70001)},
};

class WriterSucceeds : public testing::TestWithParam<success_row> {};

TEST_P(WriterSucceeds, WithEveryByteInPlace) {
    const success_row& row = GetParam();
    make_inputs();
    fake::set_faults("out.img", row.image);
    fake::set_faults("big.bin", row.input);
    fake::set_faults("shell.bin", row.input);
    fake::set_kernel(row.kernel);
    testing::internal::CaptureStdout();
    pack(INPUTS);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "big.bin big bin\nsmall.bin small bin\n");
    EXPECT_TRUE(fake::contents("out.img") == WHOLE_IMAGE) << "image bytes differ";
    EXPECT_EQ(fake::open_descriptors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, WriterSucceeds, testing::ValuesIn(SUCCESSES), row_name());

// ---- failures: the blamed path, and what the image holds by then ----

struct failure_row {
    const char* name;
    const char* faulty; // the file whose faults these are
    fake::faults faults;
    fake::kernel kernel;
    std::string err;             // the line on standard error
    std::size_t image_has;       // bytes of WHOLE_IMAGE in the image at the end
    std::size_t zeros_after = 0; // and zero bytes after them
};

void PrintTo(const failure_row& row, std::ostream* os) {
    *os << row.name;
}

fake::faults read_error_at(std::uint64_t at) {
    fake::faults f;
    f.read_error = EIO;
    f.read_error_at = at;
    return f;
}

fake::faults write_error_at(std::uint64_t at) {
    fake::faults f;
    f.write_error = ENOSPC;
    f.write_error_at = at;
    return f;
}

// As on a full disk, where the blocks a file holds can still be written.
fake::faults write_error_between(std::uint64_t at, std::uint64_t end) {
    fake::faults f = write_error_at(at);
    f.write_error_end = end;
    return f;
}

fake::faults write_error_once_between(std::uint64_t at, std::uint64_t end) {
    fake::faults f = write_error_between(at, end);
    f.write_error_once = true;
    return f;
}

fake::faults close_error() {
    fake::faults f;
    f.close_error = EIO;
    return f;
}

fake::kernel kernel_failing(std::uint64_t after, int read_error, int write_error) {
    fake::kernel k = kernel_moving(after);
    k.read_error = read_error;
    k.write_error = write_error;
    return k;
}

// Rewritten meanwhile, to the same size: only its change time tells.
fake::kernel kernel_while_the_input_changes() {
    fake::kernel k = kernel_moving(UINT64_MAX);
    k.meanwhile = [](const std::string& path) { fake::touch(path); };
    return k;
}

// Where big.bin's data starts in the image.
const std::size_t BIG_DATA = SHELL_BYTES.size() + 44;

const failure_row FAILURES[] = {
    {"read_error_in_the_middle_of_an_input",
     "big.bin",
     read_error_at(50000),
     {},
     "big.bin: Input/output error\n",
     BIG_DATA + 50000},
    {"write_error_in_the_middle_of_the_image",
     "out.img",
     write_error_between(3000, OLD_IMAGE_SIZE - ENTRY_HEADER_SIZE),
     {},
     "out.img: No space left on device\n",
     3000},
    // The buffer's unwritten rest is kept, and written on the way out once
    // the file takes it again.
    {"write_error_once_in_the_middle_of_the_image",
     "out.img",
     write_error_once_between(3000, OLD_IMAGE_SIZE - ENTRY_HEADER_SIZE),
     {},
     "out.img: No space left on device\n",
     IMAGE_BUFFER_SIZE},
    {"failed_close_of_the_image",
     "out.img",
     close_error(),
     {},
     "out.img: Input/output error\n",
     WHOLE_IMAGE.size()},
    {"kernel_copy_fails_reading",
     "big.bin",
     {},
     kernel_failing(70000, EIO, 0),
     "big.bin: Input/output error\n",
     BIG_DATA + 70000},
    {"kernel_copy_fails_writing",
     "big.bin",
     {},
     kernel_failing(70000, 0, ENOSPC),
     "out.img: No space left on device\n",
     BIG_DATA + 70000},
    {"input_changed_during_the_kernel_copy",
     "big.bin",
     {},
     kernel_while_the_input_changes(),
     "big.bin: file changed size while it was read\n",
     BIG_DATA + BIG.size(),
     // What the kernel wrote is not known: it may end as an end record does.
     ENTRY_HEADER_SIZE},
};

class WriterFails : public testing::TestWithParam<failure_row> {};

TEST_P(WriterFails, NamingTheFileAndKeepingWhatWasWritten) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const failure_row& row = GetParam();
    // The child re-runs this test up to the death statement: the same
    // name in both tells where it leaves the image.
    const fs::path saved = death_test_path("fake-" + std::string(row.name));
    fs::remove(saved);
    make_inputs();
    fake::set_faults(row.faulty, row.faults);
    fake::set_kernel(row.kernel);
    EXPECT_EXIT(
        {
            fake::save_at_exit("out.img", saved.string());
            pack(INPUTS);
        },
        testing::ExitedWithCode(1), "^" + row.err + "$");
    EXPECT_TRUE(read_file(saved) ==
                WHOLE_IMAGE.substr(0, row.image_has) + std::string(row.zeros_after, '\0'))
        << "image bytes differ";
    fs::remove(saved);
}

INSTANTIATE_TEST_SUITE_P(Rows, WriterFails, testing::ValuesIn(FAILURES), row_name());

// An input that fills the buffer's free room exactly and grows as it is
// read: that its last read filled the room proves no end, so it is read
// again and found longer than its header says.
TEST(WriterCopy, AnInputThatGrowsToFillTheBufferIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    make_inputs();
    const std::string exact(IMAGE_BUFFER_SIZE - SHELL_BYTES.size() - ENTRY_HEADER_SIZE, 'e');
    fake::put("exact.bin", exact);
    fake::faults grows;
    grows.grows_at_first_read = "more";
    fake::set_faults("exact.bin", grows);
    EXPECT_EXIT(pack({"exact.bin"}), testing::ExitedWithCode(1),
                "^exact.bin: file changed size while it was read\n$");
}

// A new image that can't even be looked at once it is made goes again, as
// after every other refusal. The child says on its way out whether the
// fake file is still there.
TEST(WriterOpen, ANewImageThatCantBeLookedAtIsRemoved) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const fs::path said = death_test_path("fake-new-image-left");
    fs::remove(said);
    fake::reset();
    fake::faults status_fails;
    status_fails.status_error = EIO;
    fake::set_faults_of_new_files(status_fails);
    EXPECT_EXIT(
        {
            std::atexit([] { write_file(said, fake::exists("out.img") ? "left" : "gone"); });
            static image_stream image;
            open_image(image, "out.img", {});
        },
        testing::ExitedWithCode(1), "^out.img: Input/output error\n$");
    EXPECT_EQ(read_file(said), "gone");
    fs::remove(said);
}

// An image this run created is checked against each input once it is open:
// a name linked to it meanwhile is refused before a byte of it is read.
TEST(WriterGuard, RefusesAnInputLinkedToANewImageDuringTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake::reset();
    fake::put("shell.bin", SHELL_BYTES);
    EXPECT_EXIT(
        {
            static image_stream image;
            open_image(image, "out.img", {"shell.bin", "later.bin"});
            append_raw_file(image, "shell.bin");
            fake::link("out.img", "later.bin");
            write_entry(image, "later.bin", "later", "bin");
        },
        testing::ExitedWithCode(1), "^out.img: image would overwrite an input file\n$");
}

} // namespace
