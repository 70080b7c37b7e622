// orv-lsfs -x from a pipe: large entries' data goes into files with no name
// in the folder's file system, which become the entries' files once the
// image is checked. Images whose first walk breaks late unpack as from the
// file; a stop at any point leaves nothing, in the folder or in TMPDIR.
#include "common/file.h"
#include "harness.h"
#include "image/stream.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

namespace {

constexpr std::size_t MIB = 1 << 20;

// The 5-byte shell and the fixed entries, as every image here starts.
const std::size_t FIXED_END = SHELL.size() + fixed_entries().size();

const std::string BIG = pattern(MIB + 1);
const std::string HUGE_DATA = pattern(2 * MIB + 6);
// Two large entries around a small one.
const std::string LARGE = SHELL + fixed_entries() + entry("big", "bin", BIG) +
                          entry("small", "txt", "hi") + entry("huge", "dat", HUGE_DATA) +
                          END_RECORD;
const std::string LARGE_LINES =
    fixed_lines() + "big.bin big bin\nsmall.txt small txt\nhuge.dat huge dat\n";
// Where BIG's data starts in LARGE.
const std::size_t BIG_DATA = FIXED_END + 44;

std::map<std::string, std::string> files_under(const fs::path& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root))
        return files;
    for (const auto& item : fs::recursive_directory_iterator(root))
        if (item.is_regular_file())
            files[fs::relative(item.path(), root).string()] = read_file(item.path());
    return files;
}

std::map<std::string, std::string> large_files() {
    std::map<std::string, std::string> files = {
        {"shell.bin", SHELL}, {"big.bin", BIG}, {"small.txt", "hi"}, {"huge.dat", HUGE_DATA}};
    for (const component& c : COMPONENTS)
        files[c.path] = c.data;
    return files;
}

// `cat image | orv-lsfs ARGS` in `dir`, with TMPDIR `dir`/tmp.
run_result piped(const fs::path& dir, const std::string& image, const std::string& args) {
    write_file(dir / "piped.img", image);
    fs::create_directories(dir / "tmp");
    return run_program("/bin/sh", dir,
                       {"-c", "cat piped.img | TMPDIR=tmp exec \"$0\" " + args, ORV_LSFS_PATH});
}

// ---- in this process: which data the copy keeps apart ----

// The copy of `image` fed through a pipe by a thread, every entry of 1 MiB
// or more offered a file of its own: the offset and size of each kept.
std::vector<std::pair<std::uint64_t, std::uint32_t>> kept_from(const std::string& image) {
    int pipe_ends[2];
    EXPECT_EQ(pipe(pipe_ends), 0);
    std::thread feeder([&] {
        EXPECT_EQ(write_all(pipe_ends[1], image.data(), image.size()).error, 0);
        close(pipe_ends[1]);
    });
    const temporary_file spool = open_temporary(sys_temporary_folder().c_str(), "spool");
    const apart_maker make_apart = [](std::uint32_t size) {
        return size >= MIB ? open_temporary(sys_temporary_folder().c_str(), "kept").fd : -1;
    };
    spooled_stream spooled;
    stream_failure failure;
    EXPECT_TRUE(spool_stream(pipe_ends[0], spool.fd, make_apart, spooled, failure));
    feeder.join();
    close(pipe_ends[0]);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> kept;
    for (const kept_apart& data : spooled.apart) {
        kept.emplace_back(data.offset, data.size);
        std::string bytes(data.size, '\0');
        EXPECT_EQ(read_at(data.fd, 0, &bytes[0], bytes.size()).count, bytes.size());
        EXPECT_TRUE(bytes == image.substr(data.offset, data.size)) << data.offset;
        close(data.fd);
    }
    close(spool.fd);
    return kept;
}

// Sizes that are no multiple of 4, shells of every length mod 4, and one
// so long that the first header is settled only after many asks: each
// large entry is kept apart, not left to the spool in TMPDIR.
TEST(SpoolStream, KeepsEachLargeEntryApart) {
    const std::string odd = pattern(MIB + 1), odder = pattern(MIB + 2);
    const std::string tail = fixed_entries() + entry("odd", "bin", odd) + entry("s", "txt", "s") +
                             entry("odder", "bin", odder) + END_RECORD;
    // Shells of 211-214 bytes put the first header across the first 256
    // bytes that the early search asks for.
    for (const std::string& shell :
         {SHELL, pattern(211), pattern(212), pattern(213), pattern(214), pattern(3 * MIB + 3)}) {
        SCOPED_TRACE(shell.size());
        const std::uint64_t odd_at = shell.size() + fixed_entries().size() + 44;
        const std::uint64_t odder_at =
            odd_at + entry("odd", "bin", odd).size() - 44 + entry("s", "txt", "s").size() + 44;
        EXPECT_EQ(kept_from(shell + tail),
                  (std::vector<std::pair<std::uint64_t, std::uint32_t>>{
                      {odd_at, static_cast<std::uint32_t>(odd.size())},
                      {odder_at, static_cast<std::uint32_t>(odder.size())}}));
    }
}

struct stream_row {
    const char* name;
    std::string image;
    std::string out;
    std::string err;
    int status;
    std::map<std::string, std::string> files; // in out/, rebuild.sh aside
};

void PrintTo(const stream_row& row, std::ostream* out) {
    *out << row.name;
}

class PipedUnpack : public testing::TestWithParam<stream_row> {};

// The walk that keeps data apart breaks after it has kept some: in a shell
// that is an image itself, past the end record, in a cut image, at a header
// that isn't one. Each unpacks, or fails, as the file does.
TEST_P(PipedUnpack, EndsAsTheFileDoes) {
    const stream_row& row = GetParam();
    temp_dir temp;
    const fs::path dir = temp.work();
    run_result result = piped(dir, row.image, "-x out /dev/stdin");
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(result.status, row.status);
    std::map<std::string, std::string> files = files_under(dir / "out");
    files.erase("rebuild.sh");
    EXPECT_TRUE(files == row.files) << files.size() << " files";
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    if (row.status != 0) {
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

std::vector<stream_row> stream_rows() {
    const std::string inner = SHELL + fixed_entries() + entry("big", "bin", BIG) + END_RECORD;
    std::map<std::string, std::string> outer_files = {{"shell.bin", inner}, {"a.bin", "x"}};
    for (const component& c : COMPONENTS)
        outer_files[c.path] = c.data;
    const std::string cut = LARGE.substr(0, BIG_DATA + MIB / 2);
    std::string bad_fill = LARGE;
    bad_fill[BIG_DATA + BIG.size()] = '\1';
    const std::size_t after_big = BIG_DATA + BIG.size() + 3;
    const std::string no_header =
        SHELL + fixed_entries() + entry("big", "bin", BIG) + std::string(44, 'z') + END_RECORD;
    // A walk from the first header whose second header the stream brings
    // only inside a later walk's large entry: the later one is no first
    // header, however well it ends.
    std::string fake_chain;
    for (const component& c : COMPONENTS)
        fake_chain += entry(c.name, c.type, "f");
    std::string seven;
    for (std::size_t i = 1; i < 8; ++i)
        seven += entry(COMPONENTS[i].name, COMPONENTS[i].type, COMPONENTS[i].data);
    const std::string pad = pattern(MIB);
    const std::string inside_big = pattern(8192) + seven + header("pad", "bin", MIB) + pad;
    const std::string first_emu =
        fake_chain + header("big", "bin", static_cast<std::uint32_t>(inside_big.size())) +
        pattern(8192);
    const std::string crossed =
        SHELL + header("emu", "bin", static_cast<std::uint32_t>(first_emu.size())) + fake_chain +
        header("big", "bin", inside_big.size()) + inside_big + END_RECORD;
    std::map<std::string, std::string> crossed_files = {
        {"shell.bin", SHELL}, {"emu.bin", first_emu}, {"pad.bin", pad}};
    for (std::size_t i = 1; i < 8; ++i)
        crossed_files[COMPONENTS[i].path] = COMPONENTS[i].data;
    // A prefix that the early search reads past the start of the large
    // entry's data, which is then in the spool already.
    const std::string long_shell(2000, 's');
    std::map<std::string, std::string> long_shell_files = {{"shell.bin", long_shell},
                                                           {"big.bin", BIG}};
    for (const component& c : COMPONENTS)
        long_shell_files[c.path] = c.data;
    const std::string not_an_image = "/dev/stdin: not an image: it does not end with an end "
                                     "record\n";
    return {
        {"TwoLargeEntriesAndASmallOne", LARGE, LARGE_LINES, "", 0, large_files()},
        {"AShellThatIsAnImage", inner + fixed_entries() + entry("a", "bin", "x") + END_RECORD,
         fixed_lines() + "a.bin a bin\n", "", 0, outer_files},
        {"AnEarlierWalkThroughALargeEntry", crossed, fixed_lines() + "pad.bin pad bin\n", "", 0,
         crossed_files},
        {"ALongShellReadPastALargeEntrysStart",
         long_shell + fixed_entries() + entry("big", "bin", BIG) + END_RECORD,
         fixed_lines() + "big.bin big bin\n", "", 0, long_shell_files},
        {"BytesAfterTheEndRecord", LARGE + "x", "", not_an_image, 1, {}},
        {"CutInsideALargeEntry", cut, "", not_an_image, 1, {}},
        {"NonZeroFillAfterALargeEntry",
         bad_fill,
         "",
         "/dev/stdin: offset " + std::to_string(BIG_DATA + BIG.size()) +
             ": entry 9: non-zero fill byte\n",
         1,
         {}},
        {"NoHeaderAfterALargeEntry",
         no_header,
         "",
         "/dev/stdin: offset " + std::to_string(after_big) + ": entry 10: no entry header here\n",
         1,
         {}},
    };
}

INSTANTIATE_TEST_SUITE_P(Rows, PipedUnpack, testing::ValuesIn(stream_rows()), row_name());

// What is in the folder already is met as from the file: kept, replaced
// with --overwrite, a link left alone, and nothing written through it.
TEST(PipedUnpackInto, AFolderThatHoldsFiles) {
    temp_dir temp;
    const fs::path dir = temp.work();
    fs::create_directories(dir / "out");
    write_file(dir / "out" / "big.bin", "mine");
    const std::string lines_but_big = fixed_lines() + "small.txt small txt\nhuge.dat huge dat\n";
    run_result kept = piped(dir, LARGE, "-x out /dev/stdin");
    EXPECT_EQ(kept.out, lines_but_big);
    EXPECT_EQ(kept.err, "out/big.bin: is already there; kept (--overwrite replaces it)\n"
                        "/dev/stdin: no rebuild.sh: files that were already there were kept\n");
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(read_file(dir / "out" / "big.bin"), "mine");
    EXPECT_EQ(read_file(dir / "out" / "huge.dat"), HUGE_DATA);

    // A line for each file written, the one replaced; none for those that
    // hold their entries' bytes already.
    run_result replaced = piped(dir, LARGE, "--overwrite -x out /dev/stdin");
    EXPECT_EQ(replaced.out, "big.bin big bin\n");
    EXPECT_EQ(replaced.err, "");
    EXPECT_EQ(replaced.status, 0);
    std::map<std::string, std::string> files = files_under(dir / "out");
    files.erase("rebuild.sh");
    EXPECT_TRUE(files == large_files()) << files.size() << " files";

    // Again: every file, the large ones kept apart on the way among them,
    // holds its entry's bytes already.
    run_result again = piped(dir, LARGE, "-x out /dev/stdin");
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.status, 0);

    fs::remove(dir / "out" / "big.bin");
    fs::create_symlink("../elsewhere", dir / "out" / "big.bin");
    run_result linked = piped(dir, LARGE, "--overwrite -x out /dev/stdin");
    EXPECT_EQ(linked.out, "");
    EXPECT_EQ(linked.err, "out/big.bin: is a link; left alone\n");
    EXPECT_EQ(linked.status, 1);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// Under a low limit on open files, as many large entries as the limit
// leaves room for are kept apart, and the unpack still has the descriptors
// it needs.
TEST(PipedUnpack, ALowLimitOnOpenFiles) {
    temp_dir temp;
    const fs::path dir = temp.work();
    std::string image = SHELL + fixed_entries();
    std::string lines = fixed_lines();
    std::map<std::string, std::string> files = {{"shell.bin", SHELL}};
    for (const component& c : COMPONENTS)
        files[c.path] = c.data;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "large" + std::to_string(i);
        const std::string data = pattern(MIB + static_cast<std::size_t>(i));
        image += entry(name, "bin", data);
        lines += name + ".bin " + name + " bin\n";
        files[name + ".bin"] = data;
    }
    write_file(dir / "piped.img", image + END_RECORD);
    fs::create_directories(dir / "tmp");
    run_result result = run_program(
        "/bin/sh", dir,
        {"-c", "ulimit -n 24 && cat piped.img | TMPDIR=tmp exec \"$0\" -x out /dev/stdin",
         ORV_LSFS_PATH});
    EXPECT_EQ(result.out, lines);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    std::map<std::string, std::string> unpacked = files_under(dir / "out");
    unpacked.erase("rebuild.sh");
    EXPECT_TRUE(unpacked == files) << unpacked.size() << " files";
}

// A file-size limit at any of these byte counts stops the unpack before the
// folder is made, and nothing is left in TMPDIR; from the image's size on,
// it unpacks whole.
TEST(PipedUnpack, AFileSizeLimitLeavesNothingOrEverything) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "piped.img", LARGE);
    fs::create_directories(dir / "tmp");
    // Standard error is a file too: room for its line.
    std::vector<std::uint64_t> limits = {4096, LARGE.size() - 1, LARGE.size()};
    for (std::uint64_t limit = 64 * 1024; limit < LARGE.size(); limit += 128 * 1024)
        limits.push_back(limit);
    for (std::uint64_t limit : limits) {
        SCOPED_TRACE(limit);
        run_result result = run_program(
            "/bin/sh", dir,
            {"-c", "cat piped.img | TMPDIR=tmp exec \"$0\" -x out /dev/stdin", ORV_LSFS_PATH},
            mode::plain, limit);
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
        if (limit < LARGE.size()) {
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "tmp: the temporary folder (TMPDIR): File too large\n");
            EXPECT_EQ(result.status, 1);
            EXPECT_FALSE(fs::exists(dir / "out"));
            continue;
        }
        EXPECT_EQ(result.status, 0);
        std::map<std::string, std::string> files = files_under(dir / "out");
        files.erase("rebuild.sh");
        EXPECT_TRUE(files == large_files()) << files.size() << " files";
        fs::remove_all(dir / "out");
    }
}

#ifdef __linux__
// The descriptors of `pid` that name a file with no name (Linux shows one
// as "FOLDER/#INODE (deleted)") in `folder`, with their sizes.
std::vector<off_t> unnamed_in(pid_t pid, const fs::path& folder) {
    std::vector<off_t> sizes;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& item : fs::directory_iterator(fds)) {
        std::error_code error;
        const std::string target = fs::read_symlink(item.path(), error).string();
        const std::string prefix = folder.string() + "/#";
        struct stat st;
        if (!error && target.rfind(prefix, 0) == 0 && stat(item.path().c_str(), &st) == 0)
            sizes.push_back(st.st_size);
    }
    return sizes;
}

// Waits, a minute at most, for the child to have put `size` bytes in a file
// with no name in `folder`.
bool wait_for_unnamed(pid_t pid, const fs::path& folder, off_t size) {
    for (int tries = 0; tries < 60000; ++tries) {
        for (off_t seen : unnamed_in(pid, folder))
            if (seen == size)
                return true;
        usleep(1000);
    }
    return false;
}

// The child, fed through a pipe and held where it has read half of a large
// entry: that half is in a file with no name beside the folder to be, not in
// the copy in TMPDIR. Killed there, it leaves nothing; fed on, it unpacks.
TEST(PipedUnpack, HeldInsideALargeEntryItKeepsItApart) {
    for (const bool kill_it : {true, false}) {
        SCOPED_TRACE(kill_it ? "killed" : "fed on");
        temp_dir temp;
        const fs::path dir = temp.work();
        fs::create_directories(dir / "tmp");
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const std::string out = (dir.parent_path() / "out.txt").string();
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(ends[0], 0);
            close(ends[0]);
            close(ends[1]);
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            if (chdir(dir.c_str()) != 0 || setenv("TMPDIR", "tmp", 1) != 0)
                _exit(127);
            execl(ORV_LSFS_PATH, "orv-lsfs", "-x", "out", "/dev/stdin",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ends[0]);
        const std::size_t held = BIG_DATA + BIG.size() / 2;
        ASSERT_EQ(write(ends[1], LARGE.data(), held), static_cast<ssize_t>(held));
        EXPECT_TRUE(wait_for_unnamed(pid, dir, static_cast<off_t>(held - BIG_DATA)));
        // The copy holds no more of it than was read while the first header
        // was being settled.
        const std::vector<off_t> spool = unnamed_in(pid, dir / "tmp");
        ASSERT_EQ(spool.size(), 1u);
        EXPECT_LE(spool[0], 4096);
        EXPECT_FALSE(fs::exists(dir / "out"));
        if (kill_it)
            kill(pid, SIGKILL);
        else
            EXPECT_EQ(write(ends[1], LARGE.data() + held, LARGE.size() - held),
                      static_cast<ssize_t>(LARGE.size() - held));
        close(ends[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(dir))
            names.push_back(item.path().filename().string());
        if (kill_it) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            EXPECT_EQ(names, std::vector<std::string>{"tmp"});
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(read_file(out), LARGE_LINES);
        std::map<std::string, std::string> files = files_under(dir / "out");
        files.erase("rebuild.sh");
        EXPECT_TRUE(files == large_files()) << files.size() << " files";
    }
}

// Runs `script` under sh in `dir`, in a mount namespace of its own in which
// a tmpfs with `options` is mounted on `target`: its exit status, or 77
// where no such namespace can be had here.
int in_a_tmpfs(const fs::path& dir, const char* target, const char* options,
               const std::string& script) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 ||
            (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", target, "tmpfs", 0, options) != 0)
            _exit(77);
        execl("/bin/sh", "sh", "-c", script.c_str(), ORV_LSFS_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Where a folder beneath the one unpacked into is another file system, the
// file kept apart can't be named there and is copied.
TEST(PipedUnpack, IntoAnotherFileSystemItIsCopied) {
    temp_dir temp;
    const fs::path dir = temp.work();
    const std::string image = SHELL + fixed_entries() + entry("sub/big", "bin", BIG) + END_RECORD;
    write_file(dir / "piped.img", image);
    fs::create_directories(dir / "out" / "sub");
    fs::create_directories(dir / "tmp");
    const int status = in_a_tmpfs(dir, "out/sub", nullptr,
                                  "cat piped.img | TMPDIR=tmp \"$0\" -x out /dev/stdin > lines "
                                  "2>&1 && cp out/sub/big.bin copied.bin");
    if (status == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(dir / "lines"), fixed_lines() + "sub/big.bin sub/big bin\n");
    EXPECT_TRUE(read_file(dir / "copied.bin") == BIG);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// A folder on a disk that fills while a large entry is kept apart: the
// spool takes the rest, the image is checked, and the unpack fails where
// the folder can't take a file, naming it, as from a file.
TEST(PipedUnpack, IntoAFolderOnADiskThatFills) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "piped.img", LARGE);
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "tmp");
    const int status =
        in_a_tmpfs(dir, "out", "size=2m",
                   "cat piped.img | TMPDIR=tmp \"$0\" -x out /dev/stdin > lines 2> errors; "
                   "echo $? > status; ls out > listing");
    if (status == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(dir / "lines"), LARGE_LINES);
    EXPECT_EQ(read_file(dir / "errors"), "out/huge.dat: No space left on device\n");
    EXPECT_EQ(read_file(dir / "status"), "1\n");
    EXPECT_EQ(read_file(dir / "listing"), "big.bin\nemu.bin\nemuslow.bin\nfont.dat\nhuge.dat\n"
                                          "mapper0.bin\nmapper1.bin\nmapper2.bin\nmapper3.bin\n"
                                          "mapper4.bin\nrebuild.sh\nshell.bin\nsmall.txt\n");
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}
#endif

} // namespace
