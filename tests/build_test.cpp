// orv-mkfs: how an argument becomes a name and a type, and end-to-end cases
// in which the built orv-mkfs runs in a fresh directory and its standard
// output, standard error, exit status and image are compared with what each
// row expects. Expected images are assembled here, byte by byte, from the
// fixture contents.
#include "common/kernel_copy.h"
#include "harness.h"
#include "image/image.h"
#include "image/writer.h"
#include "tool/build.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
using namespace std::string_literals;

namespace {

// orv_add_image names the files orv-mkfs reads besides its arguments, for
// the build's dependencies, as the build read them off the table: the same
// files, in the same order.
TEST(FixedFiles, OrvAddImageListsTheTable) {
    std::ifstream in(ORV_FIXED_FILES_CMAKE);
    ASSERT_TRUE(in) << ORV_FIXED_FILES_CMAKE;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string start = "PROPERTY ORV_FIXED_FILES ";
    const auto at = text.find(start);
    ASSERT_NE(at, std::string::npos);
    const auto end = text.find(')', at);
    std::istringstream words(text.substr(at + start.size(), end - at - start.size()));
    const std::vector<std::string> listed{std::istream_iterator<std::string>(words),
                                          std::istream_iterator<std::string>()};
    std::vector<std::string> table = {SHELL_FILE};
    for (const auto& component : builtin_components) {
        table.push_back(component.host_path);
    }
    EXPECT_EQ(listed, table);
}

TEST(SplitArgument, NameBeforeFirstDotTypeAfterLast) {
    const struct {
        const char* argument;
        const char* name;
        const char* type;
    } rows[] = {
        {"intro.bin", "intro", "bin"},
        {"a.b.c", "a", "c"},
        {"sub/intro.bin", "sub/intro", "bin"},
        {"./intro.bin", "", "bin"},
        {".profile", "", "profile"},
        {"file.", "file", ""},
        {"old.d/file", "old", "d/file"},
        {"README", "README", "???"},
        {"", "", "???"},
        {".", "", ""},
        {"..", "", ""},
        {"Mixed.Case.BIN", "Mixed", "BIN"},
        {"-v", "-v", "???"},
        {"/abs/path/x.tar.gz", "/abs/path/x", "gz"},
        {"back\\slash.b\\n", "back\\slash", "b\\n"},
    };
    for (const auto& row : rows) {
        argument_parts parts = split_argument(row.argument);
        EXPECT_EQ(parts.name, row.name) << "argument \"" << row.argument << '"';
        EXPECT_EQ(parts.type, row.type) << "argument \"" << row.argument << '"';
    }
}

TEST(SplitArgument, KeepsLongTextWhole) {
    const std::string long_name(5000, 'n');
    argument_parts parts = split_argument(long_name + ".typetype");
    EXPECT_EQ(parts.name, long_name);
    EXPECT_EQ(parts.type, "typetype");
}

// run_build in this process, where a sanitizer or a debugger sees it whole.
TEST(RunBuild, PrintsUsageAndCreatesNothing) {
    temp_dir temp;
    working_in here(temp.work());
    char program[] = "orv-mkfs", image[] = "out.img";
    char* argv[] = {program, image, nullptr};
    testing::internal::CaptureStdout();
    int status = run_build(2, argv);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "usage: orv-mkfs out-file file1 file2  ...\n");
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(fs::exists(temp.work() / "out.img"));
}

// Progress lines and entries of the first `count` components.
std::string component_lines(int count = 8) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += COMPONENTS[i].path + " "s + COMPONENTS[i].name + " " + COMPONENTS[i].type + "\n";
    return out;
}

std::string component_entries(int count = 8) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += entry(COMPONENTS[i].name, COMPONENTS[i].type, COMPONENTS[i].data);
    return out;
}

const std::string FIXED_LINES = component_lines();

// A complete image with `entries` after the fixed components.
std::string full_image(const std::string& entries) {
    return SHELL + component_entries() + entries + END_RECORD;
}

// An image that stops where a build failed, after `entries`.
std::string partial_image(const std::string& entries) {
    return SHELL + component_entries() + entries;
}

// More progress lines than any buffer of standard output holds.
const int PROGRESS_FLOOD = 1000;

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

const std::string USAGE = "usage: orv-mkfs out-file file1 file2  ...\n";

// ---- fixtures ----

enum class kind { file, directory, unix_socket, symlink, hard_link, sparse };

struct fixture {
    kind what;
    std::string path;
    std::string data = {}; // contents, or the target of a link
    std::uint64_t size = 0;
};

fixture file(std::string path, std::string data) {
    return {kind::file, path, data};
}
fixture directory(std::string path) {
    return {kind::directory, path};
}
fixture unix_socket(std::string path) {
    return {kind::unix_socket, path};
}
fixture symlink_to(std::string path, std::string target) {
    return {kind::symlink, path, target};
}
fixture hard_link(std::string path, std::string target) {
    return {kind::hard_link, path, target};
}
fixture sparse(std::string path, std::uint64_t size) {
    return {kind::sparse, path, {}, size};
}

void make_fixture(const fs::path& dir, const fixture& f) {
    const fs::path path = dir / f.path;
    switch (f.what) {
    case kind::file:
        write_file(path, f.data);
        break;
    case kind::directory:
        fs::create_directories(path);
        break;
    case kind::symlink:
        fs::create_symlink(f.data, path);
        break;
    case kind::hard_link:
        fs::create_hard_link(dir / f.data, path);
        break;
    case kind::sparse:
        write_file(path, "");
        fs::resize_file(path, f.size);
        break;
    case kind::unix_socket: {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.native().size(), sizeof address.sun_path);
        std::copy(path.native().begin(), path.native().end(), address.sun_path);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
        break;
    }
    }
}

// ---- the cases ----

struct expected_image {
    enum { absent, equals, unchecked } state;
    std::string bytes = {};
};
const expected_image NO_IMAGE = {expected_image::absent};
const expected_image UNCHECKED = {expected_image::unchecked};
expected_image image_is(std::string bytes) {
    return {expected_image::equals, std::move(bytes)};
}

struct e2e_case {
    std::string name;
    std::vector<fixture> files;    // made beside the fixed files
    std::vector<std::string> args; // after the program name; args[0] is the image
    std::string out;
    std::string err;
    int status;
    expected_image image;
    std::vector<std::string> without = {}; // fixed files not made
    mode how = mode::plain;
    std::uint64_t file_size_limit = NO_FILE_SIZE_LIMIT;
    const char* not_on_windows = nullptr;
};

void PrintTo(const e2e_case& c, std::ostream* os) {
    *os << c.name;
}

void expect_run(const e2e_case& c) {
    if (c.how == mode::terminal && !terminal_available())
        GTEST_SKIP() << "no pseudo-terminals here";
    temp_dir temp;
    const fs::path dir = temp.work();
    write_fixed_files(dir, c.without);
    for (const fixture& f : c.files)
        make_fixture(dir, f);

    run_result result = run_program(ORV_MKFS_PATH, dir, c.args, c.how, c.file_size_limit);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    switch (c.image.state) {
    case expected_image::absent:
        if (!c.args.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.args[0])));
        }
        break;
    case expected_image::equals: {
        std::string image =
            c.how == mode::image_to_pipe ? result.piped_image : read_file(dir / c.args[0]);
        EXPECT_EQ(image.size(), c.image.bytes.size());
        EXPECT_TRUE(image == c.image.bytes) << "image bytes differ";
        break;
    }
    case expected_image::unchecked:
        break;
    }
}

// ---- builds that succeed: each input stated once ----

// A command-line file: the argument, which is also its path, what it holds,
// and the name and type that its progress line and header must show.
struct input {
    std::string arg;
    std::string data;
    std::string name;
    std::string type;
};

struct build_row {
    std::string name;
    std::vector<input> inputs;
    std::vector<fixture> files = {}; // made before the inputs
    std::string shell = SHELL;
    mode how = mode::plain;
    const char* not_on_windows = nullptr;
};

void PrintTo(const build_row& row, std::ostream* os) {
    *os << row.name;
}

// Where the copy changes its way: the buffer's size, and the input size from
// which the kernel copies.
// The constants themselves, so that the boundary rows follow a change.
constexpr std::size_t BUFFER = IMAGE_BUFFER_SIZE;
constexpr auto KERNEL = static_cast<std::size_t>(KERNEL_COPY_MIN);
// The most that the kernel path moves in one piece.
constexpr std::size_t PIPE = 1024 * 1024;

// A name that would retitle and clear a terminal.
const std::string TITLE_AND_CLEAR = "x\033]0;T\007\033[2J";
const std::string TITLE_AND_CLEAR_SHOWN = "x\\x1b]0;T\\x07\\x1b[2J";

const std::string N31(31, 'n');
const std::string M32(32, 'm');
const std::string O40(40, 'o');

input sized(const std::string& stem, std::size_t size) {
    return {stem + ".bin", pattern(size), stem, "bin"};
}

const build_row BUILDS[] = {
    {"one_file", {{"intro.bin", "hello", "intro", "bin"}}},

    {"every_fill_length",
     {{"f0.bin", "", "f0", "bin"},
      {"f1.bin", "a", "f1", "bin"},
      {"f2.bin", "ab", "f2", "bin"},
      {"f3.bin", "abc", "f3", "bin"},
      {"f4.bin", "abcd", "f4", "bin"},
      {"f5.bin", "abcde", "f5", "bin"}}},

    // The progress line shows them whole.
    {"names_and_types_are_truncated_in_the_header_only",
     {{N31 + ".bin", "1", N31, "bin"},
      {M32 + ".bin", "2", M32, "bin"},
      {O40, "3", O40, "???"},
      {"t.abcd", "4", "t", "abcd"},
      {"t.abcde", "5", "t", "abcde"},
      {".profile", "6", "", "profile"}}},

    not_on_windows<build_row>(WINDOWS_NAMES, {"arguments_split_into_name_and_type",
                                              {{"sub/intro.bin", "s", "sub/intro", "bin"},
                                               {"./intro.bin", "i", "", "bin"},
                                               {"a.b.c", "abc", "a", "c"},
                                               {"file.", "dot", "file", ""},
                                               {"old.d/file", "old", "old", "d/file"},
                                               {"README", "rd", "README", "???"}}}),

    {"arguments_starting_with_a_dash_are_files",
     {{"-v", "dash-v", "-v", "???"},
      {"-", "dash", "-", "???"},
      {"--help.txt", "help", "--help", "txt"}}},

    {"repeated_and_fixed_names_are_ordinary_entries",
     {{"intro.bin", "hi", "intro", "bin"},
      {"intro.bin", "hi", "intro", "bin"},
      {"shell.bin", SHELL, "shell", "bin"},
      {"emu.bin", "e", "emu", "bin"}}},

    {"existing_image_is_replaced",
     {{"intro.bin", "new", "intro", "bin"}},
     {file("out.img", std::string(5000, 'x'))}},

    // Inputs of 64 KiB or more move inside the kernel where it can, in
    // pieces of the pipe's size; smaller ones through the 128 KiB buffer,
    // which two of them overrun. Sizes on both sides of every limit give
    // the same bytes.
    {"inputs_around_the_buffer_and_kernel_copy_limits",
     {sized("k1", KERNEL - 1),
      sized("k0", KERNEL - 1),
      sized("k2", KERNEL),
      sized("k3", KERNEL + 1),
      sized("b1", BUFFER - 1),
      sized("b2", BUFFER),
      sized("b3", BUFFER + 1),
      sized("p1", PIPE - 1),
      sized("p2", PIPE),
      sized("p3", PIPE + 1),
      {"small.bin", "s", "small", "bin"}}},

    // Into a file or a pipe, names go out as they are, whatever bytes they hold.
    not_on_windows<build_row>(WINDOWS_NAMES,
                              {"control_bytes_in_names_pass_unchanged_off_a_terminal",
                               {{TITLE_AND_CLEAR + ".bin", "t", TITLE_AND_CLEAR, "bin"},
                                {"back\\slash.b\x01n", "b", "back\\slash", "b\x01n"}}}),

    // Bytes that a text-mode file would change (CR LF, a lone CR, the 0x1a
    // that ends a text file on Windows) pass unchanged, in the shell too.
    {"bytes_that_text_mode_would_change",
     {{"text.bin",
       "a\r\nb\x1a"
       "c\rd\n",
       "text", "bin"}},
     {},
     "sh\r\n\x1a\rell\n"},

    // A name's bytes are the argument's UTF-8 bytes.
    {"name_with_a_character_beyond_ascii", {{"Zo\xc3\xab.bin", "z", "Zo\xc3\xab", "bin"}}},

    // A shell that takes more than one fill of the buffer.
    {"shell_larger_than_the_buffer",
     {{"intro.bin", "i", "intro", "bin"}},
     {},
     pattern(2 * BUFFER + 5)},

    {"image_written_to_a_pipe",
     {sized("b3", BUFFER + 1), sized("k3", KERNEL + 1), {"small.bin", "s", "small", "bin"}},
     {},
     SHELL,
     mode::image_to_pipe},
};

class OrvMkfsBuilds : public testing::TestWithParam<build_row> {};

TEST_P(OrvMkfsBuilds, PackEveryInputInOrder) {
    SKIP_ON_WINDOWS(GetParam().not_on_windows);
    const build_row& row = GetParam();
    temp_dir temp;
    const fs::path dir = temp.work();
    write_fixed_files(dir, {"shell.bin"});
    write_file(dir / "shell.bin", row.shell);
    for (const fixture& f : row.files)
        make_fixture(dir, f);
    std::vector<std::string> args = {"out.img"};
    std::string lines = FIXED_LINES;
    std::string entries;
    for (const input& in : row.inputs) {
        fs::create_directories((dir / in.arg).parent_path());
        write_file(dir / in.arg, in.data);
        args.push_back(in.arg);
        lines += in.arg + " " + in.name + " " + in.type + "\n";
        entries += entry(in.name, in.type, in.data);
    }
    run_result result = run_program(ORV_MKFS_PATH, dir, args, row.how);
    EXPECT_EQ(result.out, lines);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    const std::string image =
        row.how == mode::image_to_pipe ? result.piped_image : read_file(dir / "out.img");
    const std::string expected = row.shell + component_entries() + entries + END_RECORD;
    EXPECT_EQ(image.size(), expected.size());
    EXPECT_TRUE(image == expected) << "image bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Cases, OrvMkfsBuilds, testing::ValuesIn(BUILDS), row_name());

TEST(RunBuild, PacksAnImageInThisProcess) {
    temp_dir temp;
    write_fixed_files(temp.work());
    write_file(temp.work() / "intro.bin", "hello");
    working_in here(temp.work());
    char program[] = "orv-mkfs", image[] = "out.img", intro[] = "intro.bin";
    char* argv[] = {program, image, intro, nullptr};
    testing::internal::CaptureStdout();
    int status = run_build(3, argv);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), FIXED_LINES + "intro.bin intro bin\n");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(read_file(temp.work() / "out.img") == full_image(entry("intro", "bin", "hello")));
}

// ---- everything else: failures, with what the image holds at that point ----

// A sound image from an earlier build, longer than any that these rows make.
const std::string OLD_IMAGE = full_image(entry("old", "bin", pattern(300000)));

// An image as an input: a multiple of 4 bytes long, so that its entry has no
// fill and the image being built then ends in its end record; large enough
// for the kernel copy to write it at once.
const std::string INNER_IMAGE = "SHEL" + entry("big", "bin", pattern(300000)) + END_RECORD;
const std::string AFTER_INNER = partial_image(entry("inner", "img", INNER_IMAGE));

const e2e_case CASES[] = {
    {"usage_without_inputs", {}, {"out.img"}, USAGE, "", 1, NO_IMAGE},
    {"usage_without_arguments", {}, {}, USAGE, "", 1, NO_IMAGE},

    {"image_in_missing_directory",
     {file("intro.bin", "i")},
     {"nodir/out.img", "intro.bin"},
     "",
     "nodir/out.img: No such file or directory\n",
     1,
     NO_IMAGE},

    not_on_windows<e2e_case>(WINDOWS_DIRECTORY, {"image_is_a_directory",
                                                 {directory("out.d"), file("intro.bin", "i")},
                                                 {"out.d", "intro.bin"},
                                                 "",
                                                 "out.d: Is a directory\n",
                                                 1,
                                                 UNCHECKED}),

    {"empty_image_path",
     {file("intro.bin", "i")},
     {"", "intro.bin"},
     "",
     "No such file or directory\n",
     1,
     UNCHECKED},

    {"shell_missing",
     {file("intro.bin", "i")},
     {"out.img", "intro.bin"},
     "",
     "shell.bin: No such file or directory\n",
     1,
     image_is(""),
     {"shell.bin"}},

    not_on_windows<e2e_case>(WINDOWS_DIRECTORY, {"shell_unreadable",
                                                 {directory("shell.bin"), file("intro.bin", "i")},
                                                 {"out.img", "intro.bin"},
                                                 "",
                                                 "shell.bin: Is a directory\n",
                                                 1,
                                                 image_is(""),
                                                 {"shell.bin"}}),

    {"component_missing",
     {file("intro.bin", "i")},
     {"out.img", "intro.bin"},
     component_lines(6),
     "mapper2.bin: No such file or directory\n",
     1,
     image_is(SHELL + component_entries(5)),
     {"mapper2.bin"}},

    // An image from an earlier build is written over: a failure must not
    // leave its old bytes after the new ones.
    {"failure_over_a_longer_existing_image",
     {file("out.img", std::string(5000, 'x')), file("intro.bin", "i")},
     {"out.img", "intro.bin", "gone.bin"},
     FIXED_LINES + "intro.bin intro bin\ngone.bin gone bin\n",
     "gone.bin: No such file or directory\n",
     1,
     image_is(partial_image(entry("intro", "bin", "i")))},

    {"input_missing_stops_the_build",
     {file("intro.bin", "i"), file("later.bin", "l")},
     {"out.img", "intro.bin", "gone.bin", "later.bin"},
     FIXED_LINES + "intro.bin intro bin\ngone.bin gone bin\n",
     "gone.bin: No such file or directory\n",
     1,
     image_is(partial_image(entry("intro", "bin", "i")))},

    not_on_windows<e2e_case>("needs a Unix socket",
                             {"input_sized_but_not_opened_leaves_its_header",
                              {unix_socket("sock.bin")},
                              {"out.img", "sock.bin"},
                              FIXED_LINES + "sock.bin sock bin\n",
                              "sock.bin: No such device or address\n",
                              1,
                              image_is(partial_image(header("sock", "bin", 0)))}),

    {"empty_argument",
     {},
     {"out.img", ""},
     FIXED_LINES + "  ???\n",
     "No such file or directory\n",
     1,
     image_is(partial_image(""))},

    {"failed_image_write_is_reported",
     {file("intro.bin", "i")},
     {"/dev/full", "intro.bin"},
     FIXED_LINES + "intro.bin intro bin\n",
     "/dev/full: No space left on device\n",
     1,
     UNCHECKED},

    {"input_longer_than_its_size",
     {},
     {"out.img", "/dev/zero"},
     FIXED_LINES + "/dev/zero /dev/zero ???\n",
     "/dev/zero: not a regular file, and its size is not known before it is read\n",
     1,
     image_is(partial_image(header("/dev/zero", "???", 0)))},

    {"input_too_large_for_the_size_field",
     {sparse("big.bin", 4294967296)},
     {"out.img", "big.bin"},
     FIXED_LINES + "big.bin big bin\n",
     "big.bin: File too large\n",
     1,
     image_is(partial_image(""))},

    {"image_would_overwrite_the_shell",
     {file("data.bin", "g")},
     {"shell.bin", "data.bin"},
     "",
     "shell.bin: image would overwrite an input file\n",
     1,
     image_is(SHELL)},

    {"image_would_overwrite_a_component",
     {file("data.bin", "g")},
     {"./emu.bin", "data.bin"},
     "",
     "./emu.bin: image would overwrite an input file\n",
     1,
     image_is("e")},

    {"image_is_a_symlink_to_an_input",
     {file("data.bin", "data"), symlink_to("link.img", "data.bin")},
     {"link.img", "data.bin"},
     "",
     "link.img: image would overwrite an input file\n",
     1,
     image_is("data")},

    {"image_is_a_hard_link_to_an_input",
     {file("data.bin", "data"), hard_link("hard.img", "data.bin")},
     {"hard.img", "intro.bin", "data.bin"},
     "",
     "hard.img: image would overwrite an input file\n",
     1,
     image_is("data")},

    {"failure_line_follows_its_progress_line",
     {file("intro.bin", "i")},
     {"out.img", "intro.bin", "gone.bin"},
     FIXED_LINES + "intro.bin intro bin\ngone.bin gone bin\ngone.bin: No such file or directory\n",
     "",
     1,
     image_is(partial_image(entry("intro", "bin", "i"))),
     {},
     mode::combined_output},

    // A report that can't be written fails the run, but only once the image
    // is complete.
    {"progress_into_a_full_device",
     {file("intro.bin", "i")},
     {"out.img", "intro.bin"},
     "",
     "standard output: No space left on device\n",
     1,
     image_is(full_image(entry("intro", "bin", "i"))),
     {},
     mode::stdout_full},

    // A closed descriptor 1 must not go to the image, which would then take
    // in the progress lines as soon as their buffer fills.
    {"progress_into_a_closed_output",
     {file("intro.bin", "i")},
     [] {
         std::vector<std::string> args(PROGRESS_FLOOD + 1, "intro.bin");
         args[0] = "out.img";
         return args;
     }(),
     "",
     "standard output: Bad file descriptor\n",
     1,
     image_is(full_image(repeated(entry("intro", "bin", "i"), PROGRESS_FLOOD))),
     {},
     mode::stdout_closed},

    // A closed pipe is a failed write like a full disk: the image is still
    // completed. SIGPIPE is at its default in the child.
    not_on_windows<e2e_case>(
        "the Windows C runtime calls a closed pipe \"Invalid argument\"",
        {"progress_into_a_closed_pipe",
         {file("intro.bin", "i")},
         [] {
             std::vector<std::string> args(PROGRESS_FLOOD + 1, "intro.bin");
             args[0] = "out.img";
             return args;
         }(),
         "",
         "standard output: Broken pipe\n",
         1,
         image_is(full_image(repeated(entry("intro", "bin", "i"), PROGRESS_FLOOD))),
         {},
         mode::stdout_broken}),

    // The progress lines would land on the image's bytes, so the image is
    // refused before anything is written.
    not_on_windows<e2e_case>(WINE_STANDARD_HANDLES,
                             {"image_is_standard_output",
                              {file("intro.bin", "i")},
                              {"out.img", "intro.bin"},
                              "",
                              "out.img: image is the same file as standard output\n",
                              1,
                              image_is(""),
                              {},
                              mode::stdout_to_image}),

    not_on_windows<e2e_case>("needs /dev/stdout",
                             {"image_is_standard_output_through_a_pipe",
                              {file("intro.bin", "i")},
                              {"/dev/stdout", "intro.bin"},
                              "",
                              "/dev/stdout: image is the same file as standard output\n",
                              1,
                              UNCHECKED,
                              {},
                              mode::stdout_to_pipe}),

    // The refusal is the one line that goes into it.
    not_on_windows<e2e_case>(WINE_STANDARD_HANDLES,
                             {"image_is_standard_error",
                              {file("intro.bin", "i")},
                              {"out.img", "intro.bin"},
                              "",
                              "",
                              1,
                              image_is("out.img: image is the same file as standard error\n"),
                              {},
                              mode::stderr_to_image}),

    // No bytes are kept there, so nothing can be damaged.
    not_on_windows<e2e_case>("needs /dev/null",
                             {"image_on_a_character_device_that_is_standard_output",
                              {file("intro.bin", "i")},
                              {"/dev/null", "intro.bin"},
                              "",
                              "",
                              0,
                              UNCHECKED,
                              {},
                              mode::stdout_to_image}),

    // The same for descriptor 2 and the failure line.
    {"failure_with_a_closed_error_output",
     {file("intro.bin", "i")},
     {"out.img", "intro.bin", "gone.bin"},
     FIXED_LINES + "intro.bin intro bin\ngone.bin gone bin\n",
     "",
     1,
     image_is(partial_image(entry("intro", "bin", "i"))),
     {},
     mode::stderr_closed},

    // The image that the run itself creates is an input here: it is refused
    // when that input is opened, after the lines before it, and removed.
    {"new_image_named_as_an_input",
     {file("intro.bin", "i")},
     {"self.img", "intro.bin", "self.img"},
     FIXED_LINES + "intro.bin intro bin\nself.img self img\n",
     "self.img: image would overwrite an input file\n",
     1,
     NO_IMAGE},

    // On a terminal, bytes that would steer it are shown escaped, in
    // progress and failure lines alike.
    not_on_windows<e2e_case>("wine draws its own console on a pseudo-terminal",
                             {"control_bytes_escaped_on_a_terminal",
                              {file(TITLE_AND_CLEAR + ".bin", "t")},
                              {"out.img", TITLE_AND_CLEAR + ".bin", "gone\\\x1b[2J.bin"},
                              FIXED_LINES + TITLE_AND_CLEAR_SHOWN + ".bin " +
                                  TITLE_AND_CLEAR_SHOWN + " bin\n" +
                                  "gone\\x5c\\x1b[2J.bin gone\\x5c\\x1b[2J bin\n" +
                                  "gone\\x5c\\x1b[2J.bin: No such file or directory\n",
                              "",
                              1,
                              image_is(partial_image(entry(TITLE_AND_CLEAR, "bin", "t"))),
                              {},
                              mode::terminal}),

    {"large_input_into_a_full_device",
     {file("large.bin", pattern(3 * KERNEL))},
     {"/dev/full", "large.bin"},
     FIXED_LINES + "large.bin large bin\n",
     "/dev/full: No space left on device\n",
     1,
     UNCHECKED},

    // A limit far inside the buffer: the image goes on up to 44 bytes short
    // of it, the room its file is kept ahead of the bytes written, and the
    // rest must not pass for written.
    not_on_windows<e2e_case>(
        NEEDS_RLIMIT_FSIZE,
        {"short_write_of_the_buffer",
         {file("intro.bin", pattern(3000))},
         {"out.img", "intro.bin"},
         FIXED_LINES + "intro.bin intro bin\n",
         "out.img: File too large\n",
         1,
         image_is(full_image(entry("intro", "bin", pattern(3000))).substr(0, 1000 - 44)),
         {},
         mode::plain,
         1000}),

    // The largest size the field holds is taken; the image, not the input,
    // then meets the limit. One byte more is the input's fault (above).
    not_on_windows<e2e_case>(
        NEEDS_RLIMIT_FSIZE,
        {"input_of_the_largest_size",
         {sparse("max.bin", 4294967295)},
         {"out.img", "max.bin"},
         FIXED_LINES + "max.bin max bin\n",
         "out.img: File too large\n",
         1,
         image_is((partial_image(header("max", "bin", 4294967295)) + std::string(PIPE, '\0'))
                      .substr(0, PIPE - 44)),
         {},
         mode::plain,
         PIPE}),

    // Over an image from an earlier build whose end lies past the limit:
    // what is left must not end in that image's end record.
    not_on_windows<e2e_case>(
        NEEDS_RLIMIT_FSIZE,
        {"file_size_limit_over_a_longer_existing_image",
         {file("out.img", OLD_IMAGE), file("intro.bin", pattern(3000))},
         {"out.img", "intro.bin"},
         FIXED_LINES + "intro.bin intro bin\n",
         "out.img: File too large\n",
         1,
         image_is(full_image(entry("intro", "bin", pattern(3000))).substr(0, 2000 - 44)),
         {},
         mode::plain,
         2000}),

    // The limit falls inside large.bin's data, which is copied in the kernel
    // where it can: its failure must still name the image.
    not_on_windows<e2e_case>(
        NEEDS_RLIMIT_FSIZE,
        {"image_write_fails_in_the_middle_of_a_large_input",
         {file("large.bin", pattern(3 * KERNEL))},
         {"out.img", "large.bin"},
         FIXED_LINES + "large.bin large bin\n",
         "out.img: File too large\n",
         1,
         image_is(
             full_image(entry("large", "bin", pattern(3 * KERNEL))).substr(0, 2 * KERNEL - 44)),
         {},
         mode::plain,
         2 * KERNEL}),
};

// A build that stops just after an input that is an image must not leave
// that image's end record at the end of the file.
const e2e_case AFTER_AN_IMAGE[] = {
    {"missing_input_after_an_image",
     {file("inner.img", INNER_IMAGE)},
     {"out.img", "inner.img", "missing.txt"},
     FIXED_LINES + "inner.img inner img\nmissing.txt missing txt\n",
     "missing.txt: No such file or directory\n",
     1,
     image_is(AFTER_INNER + std::string(44, '\0'))},
    // The limit is where the image's own end record would start.
    not_on_windows<e2e_case>(NEEDS_RLIMIT_FSIZE,
                             {"file_size_limit_at_the_end_record_after_an_image",
                              {file("inner.img", INNER_IMAGE)},
                              {"out.img", "inner.img"},
                              FIXED_LINES + "inner.img inner img\n",
                              "out.img: File too large\n",
                              1,
                              image_is(AFTER_INNER.substr(0, AFTER_INNER.size() - 44)),
                              {},
                              mode::plain,
                              AFTER_INNER.size()}),
};

class OrvMkfsFailures : public testing::TestWithParam<e2e_case> {};

TEST_P(OrvMkfsFailures, Run) {
    SKIP_ON_WINDOWS(GetParam().not_on_windows);
    expect_run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, OrvMkfsFailures, testing::ValuesIn(CASES), row_name());
INSTANTIATE_TEST_SUITE_P(AfterAnImage, OrvMkfsFailures, testing::ValuesIn(AFTER_AN_IMAGE),
                         row_name());

// Cases whose expected bytes depend on the machine: the test reads them from
// the file system itself.

TEST(OrvMkfsMachine, DirectoryInputFailsAfterItsHeader) {
    SKIP_ON_WINDOWS(WINDOWS_DIRECTORY);
    temp_dir probe;
    fs::create_directory(probe.work() / "d.bin");
    struct stat status;
    ASSERT_EQ(stat((probe.work() / "d.bin").c_str(), &status), 0);
    expect_run({"directory_input",
                {directory("d.bin")},
                {"out.img", "d.bin"},
                FIXED_LINES + "d.bin d bin\n",
                "d.bin: Is a directory\n",
                1,
                image_is(partial_image(header("d", "bin", std::uint32_t(status.st_size))))});
}

// /sys files report 4096 bytes and hold fewer, and stay as they were.
TEST(OrvMkfsMachine, InputShorterThanItsSize) {
    SKIP_ON_WINDOWS("needs /sys");
    const std::string path = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        GTEST_SKIP() << path << " is not on this machine";
    const std::string data = read_file(path);
    ASSERT_LT(data.size(), std::size_t(status.st_size));
    expect_run(
        {"short_input",
         {},
         {"out.img", path},
         FIXED_LINES + path + " " + path + " ???\n",
         path + ": not a regular file, and its size is not known before it is read\n",
         1,
         image_is(partial_image(header(path, "???", std::uint32_t(status.st_size)) + data))});
}

// An input cut or grown while orv-mkfs waits on the image's pipe, part way
// through its bytes: its header would no longer tell where the next entry
// starts, and the build fails with nothing but the input's own bytes in
// place. (The buffered copy meets extra bytes before its last piece is
// counted, the kernel copy after it: a grown input may show more of them.)
TEST(OrvMkfsMachine, InputThatChangesSizeWhileItIsCopied) {
    const std::string data = pattern(4 * PIPE);
    const struct {
        const char* name;
        std::size_t size; // the input's, once the first piece is through
    } rows[] = {{"shrinks", 2 * PIPE}, {"grows", 5 * PIPE}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        temp_dir temp;
        const fs::path dir = temp.work();
        write_fixed_files(dir);
        write_file(dir / "big.bin", data);
        bool changed = false;
        run_result result = run_program(ORV_MKFS_PATH, dir, {"out.img", "big.bin"},
                                        mode::image_to_pipe, NO_FILE_SIZE_LIMIT, [&](std::size_t) {
                                            if (!changed)
                                                fs::resize_file(dir / "big.bin", row.size);
                                            changed = true;
                                        });
        EXPECT_EQ(result.out, FIXED_LINES + "big.bin big bin\n");
        EXPECT_EQ(result.err, "big.bin: file changed size while it was read\n");
        EXPECT_EQ(result.status, 1);
        const std::string start = partial_image(header("big", "bin", 4 * PIPE));
        const std::string kept = data.substr(0, std::min(row.size, data.size()));
        const std::string most = partial_image(header("big", "bin", 4 * PIPE) + kept);
        if (row.size < data.size()) {
            EXPECT_TRUE(result.piped_image == most) << result.piped_image.size() << " bytes";
        } else {
            EXPECT_GT(result.piped_image.size(), start.size());
            EXPECT_TRUE(most.compare(0, result.piped_image.size(), result.piped_image) == 0);
        }
    }
}

// Where copy_file_range refuses to cross file systems, the input still goes
// through the kernel path.
TEST(OrvMkfsMachine, InputOnAnotherFileSystem) {
    SKIP_ON_WINDOWS("tests splice, which Windows has not");
    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no /dev/shm on this machine";
    temp_dir here, there("/dev/shm");
    struct stat a, b;
    ASSERT_EQ(stat(here.work().c_str(), &a), 0);
    ASSERT_EQ(stat(there.work().c_str(), &b), 0);
    if (a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm is on the same file system as " << here.work();
    const std::string path = (there.work() / "big.bin").string();
    const std::string data = pattern(3 * PIPE + 5);
    write_file(path, data);
    const std::string name = path.substr(0, path.find('.'));
    expect_run({"input_on_another_file_system",
                {},
                {"out.img", path},
                FIXED_LINES + path + " " + name + " bin\n",
                "",
                0,
                image_is(full_image(entry(name, "bin", data)))});
}

// Where /dev/null can't be opened, a closed standard stream is still kept
// from the image: the progress lines and the failure line go nowhere.
TEST(OrvMkfsWithoutDevNull, ClosedStreamsStayOutOfTheImage) {
    if (!can_empty_dev())
        GTEST_SKIP() << "can't give a child a mount namespace with an empty /dev here";
    std::vector<std::string> flood(PROGRESS_FLOOD + 1, "intro.bin");
    flood[0] = "out.img";
    expect_run({"stdout_closed",
                {file("intro.bin", "i")},
                flood,
                "",
                "standard output: Bad file descriptor\n",
                1,
                image_is(full_image(repeated(entry("intro", "bin", "i"), PROGRESS_FLOOD))),
                {},
                mode::stdout_closed_without_dev});
    expect_run({"stderr_closed",
                {file("intro.bin", "i")},
                {"out.img", "intro.bin", "gone.bin"},
                FIXED_LINES + "intro.bin intro bin\ngone.bin gone bin\n",
                "",
                1,
                image_is(partial_image(entry("intro", "bin", "i"))),
                {},
                mode::stderr_closed_without_dev});
}

// A refused build leaves the file system as it was, also where the image's
// name is a dangling link to an input that the run itself creates.
TEST(OrvMkfsLinks, DanglingLinkToAnInputIsRefusedAndLeavesNothing) {
    SKIP_ON_WINDOWS("the Windows build does not read links");
    temp_dir temp;
    const fs::path dir = temp.work();
    write_fixed_files(dir);
    fs::create_symlink("new.img", dir / "lnk");
    run_result result = run_program(ORV_MKFS_PATH, dir, {"lnk", "new.img"});
    EXPECT_EQ(result.out, FIXED_LINES + "new.img new img\n");
    EXPECT_EQ(result.err, "lnk: image would overwrite an input file\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "new.img")));
    EXPECT_TRUE(fs::is_symlink(dir / "lnk"));
}

// The image goes where the link points, relative to the link's own folder.
TEST(OrvMkfsLinks, DanglingLinksAreFollowedToTheFileTheyName) {
    SKIP_ON_WINDOWS("the Windows build does not read links");
    expect_run({"dangling_links",
                {directory("sub"), symlink_to("sub/lnk", "lnk2"), symlink_to("sub/lnk2", "out.img"),
                 file("intro.bin", "i")},
                {"sub/lnk", "intro.bin"},
                FIXED_LINES + "intro.bin intro bin\n",
                "",
                0,
                image_is(full_image(entry("intro", "bin", "i")))});
}

#ifdef RENAME_EXCHANGE
// The overwrite guard against a name that another process swaps while the
// tool runs: out.img and `alt` trade places in a loop, and at some moments
// out.img leads to x.bin. Whatever the timing, x.bin must come out whole.
void expect_input_survives_swaps(const fixture& out_img, const fixture& alt) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_fixed_files(dir);
    write_file(dir / "hello.txt", "hello");
    write_file(dir / "x.bin", "precious");
    make_fixture(dir, out_img);
    make_fixture(dir, alt);

    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done)
            renameat2(AT_FDCWD, (dir / "out.img").c_str(), AT_FDCWD, (dir / "alt").c_str(),
                      RENAME_EXCHANGE);
    });
    const std::string refused = "out.img: image would overwrite an input file\n";
    for (int run = 0; run < 300 && !testing::Test::HasFailure(); ++run) {
        run_result result = run_program(ORV_MKFS_PATH, dir, {"out.img", "hello.txt", "x.bin"});
        EXPECT_TRUE(result.status == 0 || (result.status == 1 && result.err == refused))
            << "run " << run << ": status " << result.status << ", " << result.err;
        EXPECT_EQ(read_file(dir / "x.bin"), "precious") << "run " << run;
    }
    done = true;
    swapper.join();
}

TEST(OrvMkfsRace, SymlinkSwappedOntoAnInput) {
    expect_input_survives_swaps({kind::symlink, "out.img", "nowhere"},
                                {kind::symlink, "alt", "x.bin"});
}

TEST(OrvMkfsRace, HardLinkSwappedOntoAnInput) {
    expect_input_survives_swaps(file("out.img", ""), {kind::hard_link, "alt", "x.bin"});
}
#endif

// ---- a block device as the image ----

// A loop device over a file of the test's own, detached at the end.
class loop_device {
  public:
    explicit loop_device(const fs::path& backing) {
        const std::string command = "losetup --find --show '" + backing.string() + "' 2>/dev/null";
        if (FILE* out = popen(command.c_str(), "r")) {
            char line[256] = {};
            if (std::fgets(line, sizeof line, out) != nullptr)
                path_ = std::string(line).substr(0, std::string(line).find('\n'));
            if (pclose(out) != 0)
                path_.clear();
        }
    }
    ~loop_device() {
        if (!path_.empty())
            std::system(("losetup -d '" + path_ + "'").c_str());
    }
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Written over, a device would keep its old bytes behind the image; and the
// first argument slipped to a disk would write over it. Refused before
// anything is written, by its name and through a link.
TEST(OrvMkfsBlockDevice, IsRefusedAndLeftUntouched) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_fixed_files(dir);
    write_file(dir / "intro.bin", "i");
    const std::string old = OLD_IMAGE + std::string(1 << 20, '\0');
    write_file(dir / "disk", old.substr(0, 1 << 20));
    loop_device device(dir / "disk");
    if (device.path().empty())
        GTEST_SKIP() << "no loop device can be set up here (losetup, as root)";
    fs::create_symlink(device.path(), dir / "lnk");
    for (const std::string& image : {device.path(), std::string("lnk")}) {
        run_result result = run_program(ORV_MKFS_PATH, dir, {image, "intro.bin"});
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, image + ": is a block device: build the image in a file, then copy "
                                      "it to the device\n");
        EXPECT_EQ(result.status, 1);
    }
    EXPECT_TRUE(read_file(dir / "disk") == old.substr(0, 1 << 20)) << "the device was written";
}

// ---- builds that end without running their exit handlers ----

// An old image whose last entry is an image with a shell of four bytes: the
// inner end record sits just before the outer one.
const std::string OLD_IMAGE_HOLDING_AN_IMAGE =
    full_image(entry("inner", "img", "SHEL" + entry("big", "bin", pattern(300000)) + END_RECORD));

struct killed_row {
    const char* name;
    int signal;
    std::string old_image; // empty for none
    std::string first = pattern(200000);
    std::uint64_t file_size_limit = 0; // none
};

void PrintTo(const killed_row& row, std::ostream* os) {
    *os << row.name;
}

const killed_row KILLED[] = {
    {"sigkill_over_a_longer_image", SIGKILL, OLD_IMAGE},
    {"sigterm_over_a_longer_image", SIGTERM, OLD_IMAGE},
    {"sigint_over_a_longer_image", SIGINT, OLD_IMAGE},
    {"sigkill_over_an_image_holding_an_image", SIGKILL, OLD_IMAGE_HOLDING_AN_IMAGE},
    // The first input is an image, written whole before the build waits.
    {"sigkill_after_an_image_input", SIGKILL, "", INNER_IMAGE},
    {"sigterm_after_an_image_input", SIGTERM, "", INNER_IMAGE},
    {"sigint_after_an_image_input_over_a_shorter_image", SIGINT, full_image(entry("o", "bin", "o")),
     INNER_IMAGE},
    // The old end lies past the limit, so it can't be zeroed: the file is
    // cut instead.
    {"sigkill_under_a_file_size_limit_below_the_old_end", SIGKILL, OLD_IMAGE, pattern(150000),
     200000},
};

// Starts orv-mkfs in `dir`, output discarded, and ends it with `signal` once
// it holds `fifo` open for reading: it then waits for bytes that never come.
// Returns the signal that ended it.
int kill_when_it_opens(const fs::path& dir, const std::vector<std::string>& args,
                       const fs::path& fifo, int signal, std::uint64_t file_size_limit) {
    std::vector<const char*> argv = {ORV_MKFS_PATH};
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        const rlimit limit = {file_size_limit, file_size_limit};
        std::signal(SIGXFSZ, SIG_DFL);
        if (file_size_limit != 0 && setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(127);
        if (chdir(dir.c_str()) == 0 && dup2(null, 1) == 1 && dup2(null, 2) == 2)
            execv(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    // A writer can open a FIFO without waiting only once a reader has it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(RUN_TIMEOUT_SECONDS);
    int writer = -1;
    while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0)
            usleep(1000);
    }
    kill(pid, writer >= 0 ? signal : SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (writer >= 0)
        close(writer);
    return writer >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

class OrvMkfsKilled : public testing::TestWithParam<killed_row> {};

// Killed part way through a build, over an old image or after an input that
// is an image, the file must not pass for an image: neither the old one nor
// one stored in it.
TEST_P(OrvMkfsKilled, LeavesAFileThatIsNoImage) {
    const killed_row& row = GetParam();
    temp_dir temp;
    const fs::path dir = temp.work();
    write_fixed_files(dir);
    if (!row.old_image.empty())
        write_file(dir / "out.img", row.old_image);
    const std::string& first = row.first;
    write_file(dir / "first.bin", first);
    ASSERT_EQ(mkfifo((dir / "wait.bin").c_str(), 0644), 0);

    EXPECT_EQ(kill_when_it_opens(dir, {"out.img", "first.bin", "wait.bin"}, dir / "wait.bin",
                                 row.signal, row.file_size_limit),
              row.signal);
    // Bytes of the new image reached the file before the end.
    const std::string left = read_file(dir / "out.img");
    const std::string written = partial_image(entry("first", "bin", first)).substr(0, BUFFER);
    if (row.old_image.size() > written.size() && row.file_size_limit == 0) {
        EXPECT_EQ(left.size(), row.old_image.size());
    }
    EXPECT_TRUE(left.compare(0, written.size(), written) == 0) << "no new bytes in front";

    run_result listed = run_program(ORV_LSFS_PATH, dir, {"out.img"});
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.err, "out.img: not an image: it does not end with an end record\n");
    EXPECT_EQ(listed.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, OrvMkfsKilled, testing::ValuesIn(KILLED), row_name());

} // namespace
