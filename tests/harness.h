// What the end-to-end tests share: expected bytes built by hand, files, and
// running a built program in a fresh directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// ---- image bytes, assembled without the project's own writer ----

std::string le32(std::uint32_t v);
// A header with the name and type cut to 31 and 3 bytes.
std::string header(const std::string& name, const std::string& type, std::uint32_t size);
// Header, data and zero fill.
std::string entry(const std::string& name, const std::string& type, const std::string& data);
extern const std::string END_RECORD;

// Bytes that differ from one position to the next, so a misplaced block shows.
std::string pattern(std::size_t size);

// ---- the fixed files every image starts with ----

// Their lengths (1, 2, 3, 4, 5, 0, 7, 8) give every fill length, and the
// 5-byte shell puts the first header at an offset that is not a multiple of 4.
extern const std::string SHELL;
struct component {
    const char* path;
    const char* name;
    const char* type;
    const char* data;
};
extern const component COMPONENTS[8];

// The components' eight entries, as every image holds them after its shell.
std::string fixed_entries();

// The lines orv-mkfs and orv-lsfs -x print for the components, in order.
std::string fixed_lines();

// The rebuild.sh that an unpack leaves until it is done, which fails.
constexpr const char* UNFINISHED_SCRIPT =
    "#!/bin/sh\n"
    "echo 'rebuild.sh: the unpack that made this folder did not finish' >&2\n"
    "exit 1\n";

// Writes shell.bin and the components into `dir`, but those named in `without`.
void write_fixed_files(const fs::path& dir, const std::vector<std::string>& without = {});

// ---- files ----

void write_file(const fs::path& path, const std::string& data);
// Writes `data` over the file until its change time is no longer `since`,
// as a rebuild of the same length would leave it.
void rewrite_file(const fs::path& path, const std::string& data, std::int64_t since);
std::string read_file(const fs::path& path);

// A fresh directory, removed with everything in it at the end of the test.
// Programs run in work(); their captured output lives beside it.
class temp_dir {
  public:
    explicit temp_dir(const fs::path& under = fs::temp_directory_path());
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    fs::path work() const { return root_ / "work"; }

  private:
    fs::path root_;
};

// A path under the temporary folder for what a death test's child leaves
// for its parent. The child runs the test again from its start, so both
// must find the same name: it carries the parent's process id, and no two
// runs of the tests share it.
fs::path death_test_path(const std::string& name);

// Runs in `dir` until the end of the scope.
class working_in {
  public:
    explicit working_in(const fs::path& dir) : before_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~working_in() { fs::current_path(before_); }
    working_in(const working_in&) = delete;
    working_in& operator=(const working_in&) = delete;

  private:
    fs::path before_;
};

// ---- running a program ----

enum class mode {
    plain,
    combined_output, // stdout and stderr into one file, as with 2>&1 | tee log
    image_to_pipe,   // the image path is a FIFO, read as the tool writes it
    stdout_closed,   // >&-
    stderr_closed,   // 2>&-
    stdout_full,     // >/dev/full
    terminal,        // stdout and stderr a pseudo-terminal, both read into `out`
    stdout_to_image, // > IMAGE, the image being args[0]; `out` stays empty
    stderr_to_image, // 2> IMAGE; `err` stays empty
    stdout_to_pipe,  // | cat: stdout a pipe, read into `out` as the tool writes it
    stdout_broken,   // | true: stdout a pipe whose reader has gone
    // As stdout_closed and stderr_closed, in a mount namespace whose /dev is
    // empty, so that /dev/null can't be opened; see can_empty_dev().
    stdout_closed_without_dev,
    stderr_closed_without_dev,
};

// Whether mode::terminal can run here: it needs <pty.h>'s openpty.
bool terminal_available();

// Whether this process may give a child a mount namespace with an empty /dev
// (Linux, as root or where user namespaces allow it).
bool can_empty_dev();

struct run_result {
    std::string out;
    std::string err;
    int status = -1; // 128 + signal for a program that a signal ended
    std::string piped_image;
};

// A program still running after this long is killed, and the test fails.
constexpr int RUN_TIMEOUT_SECONDS = 60;

// Called with the image's length so far each time a piece of it arrives
// through the FIFO (mode::image_to_pipe), while the program waits for room.
using image_watch = std::function<void(std::size_t)>;

constexpr std::uint64_t NO_FILE_SIZE_LIMIT = UINT64_MAX;

// Runs `program` with `args` in `dir`. A `file_size_limit` caps every file it
// writes, so that writes past it fail with "File too large".
run_result run_program(const char* program, const fs::path& dir,
                       const std::vector<std::string>& args, mode how = mode::plain,
                       std::uint64_t file_size_limit = NO_FILE_SIZE_LIMIT,
                       const image_watch& watch = {});

// Whether the tools under test are a Windows build run under wine: with
// ORV_TEST_MKFS or ORV_TEST_LSFS set.
bool testing_windows_build();

// Why a test or a row can't run against the Windows build: it needs a name
// Windows can't hold, a POSIX-only fixture, or a message its C runtime words
// otherwise. A row holds one of these, or null, as `not_on_windows`.
constexpr const char* WINDOWS_NAMES =
    "Windows file names can't hold control bytes, a backslash or a trailing dot";
constexpr const char* WINDOWS_DIRECTORY =
    "the Windows C runtime says \"Permission denied\" for a directory";
constexpr const char* WINE_STANDARD_HANDLES =
    "wine gives no file identity for the standard handles that a Linux parent passes on";
constexpr const char* NEEDS_RLIMIT_FSIZE = "needs RLIMIT_FSIZE";

// Whether the tools under test run through a launcher (ORV_LAUNCHER, such
// as qemu-user), which brings its own descriptors, signals and limits.
bool testing_under_a_launcher();

#define SKIP_UNDER_A_LAUNCHER(why)                                                                 \
    if (testing_under_a_launcher())                                                                \
    GTEST_SKIP() << "under the launcher " << ORV_LAUNCHER << ": " << (why)

#define SKIP_ON_WINDOWS(why)                                                                       \
    if (const char* reason = (why); reason != nullptr && testing_windows_build())                  \
    GTEST_SKIP() << reason

// `row` with the reason it can't run against the Windows build.
template <typename row> row not_on_windows(const char* why, row r) {
    r.not_on_windows = why;
    return r;
}

// Names each test of a table after its row's `name`.
struct row_name {
    template <typename row> std::string operator()(const testing::TestParamInfo<row>& info) const {
        return info.param.name;
    }
};
