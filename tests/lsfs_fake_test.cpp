// orv-lsfs on a fake of the system's calls, in this process: an image
// rewritten between two reads, a disk that fills at every byte of an
// unpack; and, in a child, as a kill ends the process it is in, a stop
// right after rebuild.sh's draft is created.
#include "common/file.h"
#include "fake_system.h"
#include "harness.h"
#include "image/image.h"
#include "image/reader.h"
#include "image/walk.h"
#include "lsfs/lsfs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string A_DATA = pattern(100);
const std::string B_DATA = pattern(50);

// SHELL, the fixed entries, a.txt and b.txt. The harness's strings are
// another file's statics, so the image is made on first use.
const std::string& image() {
    static const std::string bytes = SHELL + fixed_entries() + entry("a", "txt", A_DATA) +
                                     entry("b", "txt", B_DATA) + END_RECORD;
    return bytes;
}
std::size_t a_offset() {
    return SHELL.size() + fixed_entries().size();
}
std::size_t b_offset() {
    return a_offset() + entry("a", "txt", A_DATA).size();
}

const std::string UNFINISHED = UNFINISHED_SCRIPT;

// The image with one byte changed.
std::string with_byte(std::size_t at, char byte) {
    std::string bytes = image();
    bytes[at] = byte;
    return bytes;
}

struct ended {
    int status = -1; // 128 + signal for a stop
    std::string out;
    std::string err;
    std::map<std::string, std::string> files; // under "un", as fake::tree gives them
    std::string small_reads;                  // of the image
};

// Reads of the image of at most this many bytes: the headers and fills
// read one at a time, far from one another.
std::size_t small_reads() {
    std::size_t count = 0;
    for (std::size_t length : fake::reads_of("out.img"))
        count += length <= FAR_READ_SIZE ? 1 : 0;
    return count;
}

std::vector<char*> argv_of(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    return argv;
}

// Runs orv-lsfs with `args` on the fake system as it stands, in this
// process, its standard output and error caught in files.
ended run_on_fake(const std::vector<std::string>& args) {
    temp_dir temp;
    fs::create_directories(temp.work());
    const fs::path out = temp.work() / "out", err = temp.work() / "err";
    std::fflush(stdout);
    const int saved_out = dup(1), saved_err = dup(2);
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 2);
    std::vector<std::string> words = {"orv-lsfs"};
    words.insert(words.end(), args.begin(), args.end());
    ended result;
    result.status = run_lsfs(static_cast<int>(words.size()), argv_of(words).data());
    std::fflush(stdout);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    result.out = read_file(out);
    result.err = read_file(err);
    result.files = fake::tree("un");
    result.small_reads = std::to_string(small_reads());
    // However it ended, the run let go of every file it opened.
    EXPECT_EQ(fake::open_descriptors(), 0u) << args.front() << " ... " << args.back();
    return result;
}

fs::path state_path;

// The files under "un", written where the parent reads them, as a stop's
// last words.
void save_state() {
    std::ofstream out(state_path, std::ios::binary);
    for (const auto& [path, bytes] : fake::tree("un"))
        out << path << '\0' << bytes.size() << '\n' << bytes;
}

std::map<std::string, std::string> load_state() {
    std::map<std::string, std::string> files;
    std::istringstream in(read_file(state_path));
    std::string path;
    std::size_t size = 0;
    while (std::getline(in, path, '\0') && in >> size && in.get() == '\n') {
        std::string bytes(size, '\0');
        in.read(&bytes[0], static_cast<std::streamsize>(size));
        files[path] = bytes;
    }
    return files;
}

// The same in a child, for a run that the fake stops as a kill would
// (stop_after_creating, with save_state as its last words): the stop ends
// the process it is in.
ended run_until_stopped(const std::vector<std::string>& args) {
    temp_dir temp;
    fs::create_directories(temp.work());
    state_path = temp.work() / "state";
    const pid_t pid = fork();
    if (pid == 0) {
        // A run that would go on for ever ends, and the row fails.
        alarm(RUN_TIMEOUT_SECONDS);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<std::string> words = {"orv-lsfs"};
        words.insert(words.end(), args.begin(), args.end());
        _exit(run_lsfs(static_cast<int>(words.size()), argv_of(words).data()));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ended result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.files = load_state();
    return result;
}

// ---- an image rewritten between two reads ----

// Where the rewrite comes: after the first block (the search's), or after
// a's or b's data was read.
enum class after { first_block, a_data, b_data };

std::uint64_t offset_of(after read) {
    return read == after::first_block ? 0
           : read == after::a_data    ? a_offset() + ENTRY_HEADER_SIZE
                                      : b_offset() + ENTRY_HEADER_SIZE;
}

struct rewrite_row {
    const char* name;
    std::vector<std::string> args;
    after read;
    // Rewritten so that it looks damaged (b's header magic broken), or
    // sound with other data in a.
    bool damaged;
    std::string out;
};

void PrintTo(const rewrite_row& row, std::ostream* os) {
    *os << row.name;
}

const rewrite_row REWRITE_ROWS[] = {
    {"list_of_an_image_that_looks_damaged", {"out.img"}, after::first_block, true, ""},
    {"script_listing_of_an_image_that_looks_damaged",
     {"-H", "out.img"},
     after::first_block,
     true,
     ""},
    {"extract_from_an_image_that_looks_damaged", {"out.img", "9"}, after::first_block, true, ""},
    {"unpack_of_an_image_that_looks_damaged",
     {"-x", "un", "out.img"},
     after::first_block,
     true,
     ""},
    // Its bytes are out by then: the status says they may be of two images.
    {"extract_rewritten_after_its_data_was_read", {"out.img", "9"}, after::a_data, false, A_DATA},
    {"extract_by_path_rewritten_after_its_data_was_read",
     {"out.img", "b.txt"},
     after::b_data,
     false,
     B_DATA},
};

void rewrite_after(after read, bool damaged) {
    fake::reset();
    fake::put("out.img", image());
    fake::faults f;
    f.rewrite_at = offset_of(read);
    f.rewritten = damaged ? with_byte(b_offset(), 'X') : with_byte(offset_of(after::a_data), 'X');
    fake::set_faults("out.img", f);
}

class LsfsRewritten : public testing::TestWithParam<rewrite_row> {};

TEST_P(LsfsRewritten, SaysTheImageChanged) {
    const rewrite_row& row = GetParam();
    rewrite_after(row.read, row.damaged);
    const ended run = run_on_fake(row.args);
    EXPECT_EQ(run.err, "out.img: file changed while it was read\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out == row.out) << run.out.size() << " bytes on standard output";
    EXPECT_TRUE(run.files.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, LsfsRewritten, testing::ValuesIn(REWRITE_ROWS), row_name());

// Files written, then the change seen: they stay, and rebuild.sh fails.
TEST(LsfsRewritten, AnUnpackLeavesTheUnfinishedScript) {
    rewrite_after(after::b_data, false);
    const ended run = run_on_fake({"-x", "un", "out.img"});
    EXPECT_EQ(run.err, "out.img: file changed while it was read\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.files.at("un/rebuild.sh"), UNFINISHED);
    EXPECT_EQ(run.files.at("un/a.txt"), A_DATA);
    EXPECT_EQ(run.files.at("un/b.txt"), B_DATA);
}

// ---- an image from a pipe, kept in a temporary file ----

struct spool_row {
    const char* name;
    fake::faults spool;  // of the temporary file
    int left_behind = 0; // why its name can't be removed, or 0
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const spool_row& row, std::ostream* os) {
    *os << row.name;
}

fake::faults spool_write_error() {
    fake::faults f;
    f.write_error = ENOSPC;
    f.write_error_at = 100;
    return f;
}

const spool_row SPOOL_ROWS[] = {
    {"read_through_the_copy", {}, 0, A_DATA, "", 0},
    {"a_copy_that_fills_the_disk", spool_write_error(), 0, "",
     "/tmp: the temporary folder (TMPDIR): No space left on device\n", 1},
    {"a_copy_left_behind_is_named",
     {},
     EACCES,
     A_DATA,
     "/tmp/orv-lsfs-1: a copy of the image, left behind: its name can't be removed: "
     "Permission denied\n",
     0},
};

class LsfsFromAPipe : public testing::TestWithParam<spool_row> {};

TEST_P(LsfsFromAPipe, ReadsItsCopy) {
    const spool_row& row = GetParam();
    fake::reset();
    fake::put_stream("in", image());
    fake::set_faults_of_new_files(row.spool);
    if (row.left_behind != 0)
        fake::leave_temporary_behind(row.left_behind);
    const ended run = run_on_fake({"in", "9"});
    EXPECT_EQ(run.err, row.err);
    EXPECT_EQ(run.status, row.status);
    EXPECT_TRUE(run.out == row.out) << run.out.size() << " bytes on standard output";
}

INSTANTIATE_TEST_SUITE_P(Rows, LsfsFromAPipe, testing::ValuesIn(SPOOL_ROWS), row_name());

// ---- rebuild.sh is the placeholder or whole, however the unpack ends ----

// What a run leaves as rebuild.sh must be one of these.
void expect_no_partial_script(const ended& run, const std::string& script, const std::string& why) {
    auto found = run.files.find("un/rebuild.sh");
    if (found != run.files.end() && found->second != UNFINISHED) {
        EXPECT_TRUE(found->second == script) << why << ": rebuild.sh holds\n" << found->second;
    }
    if (run.status == 0) {
        EXPECT_TRUE(found != run.files.end() && found->second == script) << why;
    } else {
        EXPECT_TRUE(found == run.files.end() || found->second == UNFINISHED) << why;
    }
}

ended unpack_with_room(std::uint64_t space) {
    fake::reset();
    fake::put("out.img", image());
    fake::set_space(space);
    return run_on_fake({"-x", "un", "out.img"});
}

TEST(LsfsUnpack, ADiskThatFillsAtAnyByteLeavesNoPartialScript) {
    const ended whole = unpack_with_room(UINT64_MAX);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string script = whole.files.at("un/rebuild.sh");
    ASSERT_EQ(script.compare(0, 10, "#!/bin/sh\n"), 0);
    std::uint64_t data = 0;
    for (const auto& [path, bytes] : whole.files)
        data += bytes.size();
    for (std::uint64_t space = 0; space <= data; ++space) {
        const ended run = unpack_with_room(space);
        const std::string why = std::to_string(space) + " bytes of room";
        expect_no_partial_script(run, script, why);
        for (const auto& [path, bytes] : run.files)
            EXPECT_EQ(path.find("/.orv-lsfs-"), std::string::npos) << why << ": " << path;
        if (space < data) {
            EXPECT_EQ(run.status, 1) << why;
            EXPECT_NE(run.err.find(": No space left on device\n"), std::string::npos)
                << why << ": " << run.err;
        }
    }
}

// A stop right after either draft is created, where the system has no
// files without names: the one that would become the placeholder, then the
// one that would become the script.
TEST(LsfsUnpack, AStopAfterTheDraftIsCreatedLeavesNoPartialScript) {
    const ended whole = unpack_with_room(UINT64_MAX);
    ASSERT_EQ(whole.status, 0) << whole.err;
    for (unsigned nth : {1u, 2u}) {
        fake::reset();
        fake::put("out.img", image());
        fake::stop_after_creating("un/.orv-lsfs-1.new", nth, save_state);
        const ended run = run_until_stopped({"-x", "un", "out.img"});
        EXPECT_EQ(run.status, 128 + SIGKILL);
        expect_no_partial_script(run, whole.files.at("un/rebuild.sh"),
                                 "stop " + std::to_string(nth));
        EXPECT_EQ(run.files.count("un/rebuild.sh"), nth == 1 ? 0u : 1u);
    }
}

// A file the script packs, there when it is looked at and gone a moment
// later: it is never written while the script still lists it.
TEST(LsfsUnpack, AFileGoneBetweenTheLookAndTheCreate) {
    const ended whole = unpack_with_room(UINT64_MAX);
    ASSERT_EQ(whole.status, 0) << whole.err;
    fake::reset();
    fake::put("out.img", image());
    fake::put_folder("un");
    for (const auto& [path, bytes] : whole.files)
        fake::put(path, path == "un/a.txt" ? "mine" : bytes);
    fake::remove_once_looked_at("un/a.txt");
    const ended run = run_on_fake({"-x", "un", "out.img", "a.txt"});
    const bool written = run.files.count("un/a.txt") != 0;
    EXPECT_EQ(run.files.at("un/rebuild.sh"),
              written ? UNFINISHED : whole.files.at("un/rebuild.sh"));
    EXPECT_TRUE(!written || run.files.at("un/a.txt") == A_DATA);
}

// Where the system has no files without names, drafts take names that
// are free, and a file that has one is nobody's to remove.
TEST(LsfsUnpack, DraftsTakeNamesThatAreFree) {
    fake::reset();
    fake::put("out.img", image());
    fake::put_folder("un");
    fake::put("un/a.txt", "old");
    fake::put("un/rebuild.sh", "mine");
    fake::put("un/rebuild.sh.new", "mine");
    fake::put("un/.orv-lsfs-1.new", "notes");
    fake::put("un/.orv-lsfs-3.new", "notes");
    fake::put_folder("un/.orv-lsfs-4.new");
    const ended run = run_on_fake({"-x", "un", "out.img", "--overwrite"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.files.at("un/a.txt"), A_DATA);
    EXPECT_EQ(run.files.at("un/rebuild.sh").compare(0, 10, "#!/bin/sh\n"), 0);
    EXPECT_EQ(run.files.at("un/rebuild.sh.new"), "mine");
    EXPECT_EQ(run.files.at("un/.orv-lsfs-1.new"), "notes");
    EXPECT_EQ(run.files.at("un/.orv-lsfs-3.new"), "notes");
    EXPECT_EQ(run.files.count("un/.orv-lsfs-2.new") + run.files.count("un/.orv-lsfs-5.new"), 0u);
    EXPECT_EQ(run.files.count("un/.orv-lsfs-4.new/"), 1u);
}

// --overwrite on a disk that fills: the old file stays, and the draft that
// was to replace it is gone.
TEST(LsfsUnpack, AnOverwriteOnAFullDiskKeepsTheOldFile) {
    fake::reset();
    fake::put("out.img", image());
    fake::put_folder("un");
    fake::put("un/a.txt", "old");
    fake::set_space(10);
    const ended run = run_on_fake({"-x", "un", "out.img", "a.txt", "--overwrite"});
    EXPECT_EQ(run.err, "un/a.txt: No space left on device\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.files, (std::map<std::string, std::string>{{"un/a.txt", "old"}}));
}

// ---- orv-lsfs -d with a folder whose files fail ----

// The folder the image was packed from, in the fake: f/.
void put_source_folder() {
    fake::put_folder("f");
    fake::put("f/shell.bin", SHELL);
    for (const component& c : COMPONENTS)
        fake::put(std::string("f/") + c.path, c.data);
    fake::put("f/a.txt", A_DATA);
    fake::put("f/b.txt", B_DATA);
}

struct folder_fault_row {
    const char* name;
    std::function<void()> fault; // on the fake, after the folder is put
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const folder_fault_row& row, std::ostream* os) {
    *os << row.name;
}

const folder_fault_row FOLDER_FAULT_ROWS[] = {
    // The file is named, not the image, and a later difference keeps the
    // status at trouble.
    {"a_read_that_fails",
     [] {
         fake::faults f;
         f.read_error = EIO;
         f.read_error_at = 10;
         fake::set_faults("f/a.txt", f);
         fake::put("f/b.txt", "B" + B_DATA.substr(1));
     },
     "b.txt: differs at byte 1\n", "f/a.txt: Input/output error\n", 2},
    // Cut while it is compared: it ends before its size.
    {"a_file_that_ends_early",
     [] {
         fake::faults f;
         f.most_per_read = 10;
         f.rewrite_at = 0;
         f.rewritten = A_DATA.substr(0, 50);
         fake::set_faults("f/a.txt", f);
     },
     "a.txt: sizes differ: 100 bytes in the image, 50 in the folder\n", "", 1},
    {"an_image_rewritten_meanwhile",
     [] {
         fake::faults f;
         // At the search's first read, after the image was opened: what the
         // compare reads may be of either image, and the change is said.
         f.rewrite_at = 0;
         f.rewritten = with_byte(offset_of(after::b_data), 'X');
         fake::set_faults("out.img", f);
     },
     "", "out.img: file changed while it was read\n", 2},
};

class LsfsCompareFaults : public testing::TestWithParam<folder_fault_row> {};

TEST_P(LsfsCompareFaults, SaysWhatWentWrong) {
    const folder_fault_row& row = GetParam();
    fake::reset();
    fake::put("out.img", image());
    put_source_folder();
    row.fault();
    const ended run = run_on_fake({"-d", "f", "out.img"});
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, row.err);
    EXPECT_EQ(run.status, row.status);
}

INSTANTIATE_TEST_SUITE_P(Rows, LsfsCompareFaults, testing::ValuesIn(FOLDER_FAULT_ROWS), row_name());

// The image rewritten once the compare has begun (at the first read of the
// large entry's data, which the walk passes over): cut inside that data, the
// compare stops at the entry it can't read and says nothing of those after
// it; rewritten as it was, the compare ends as it would; either way the line
// and status 2.
TEST(LsfsCompareImage, RewrittenDuringTheCompare) {
    const std::string big = pattern(200000);
    const std::string small = pattern(1000);
    const std::string bytes = SHELL + fixed_entries() + entry("b", "bin", big) +
                              entry("s", "txt", small) + entry("t", "txt", "abc") + END_RECORD;
    const std::size_t big_data = SHELL.size() + fixed_entries().size() + 44;
    const struct {
        const char* name;
        std::string rewritten;
        std::vector<std::string> args;
    } rows[] = {
        {"cut_inside_the_large_entry", bytes.substr(0, big_data + 100000), {"-d", "f", "out.img"}},
        {"as_it_was", bytes, {"-d", "f", "out.img", "b.bin"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake::reset();
        fake::put("out.img", bytes);
        put_source_folder();
        fake::put("f/b.bin", big);
        fake::put("f/s.txt", small);
        fake::put("f/t.txt", "abcd"); // told apart by its size alone
        fake::faults f;
        f.rewrite_at = big_data;
        f.rewritten = row.rewritten;
        fake::set_faults("out.img", f);
        const ended run = run_on_fake(row.args);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "out.img: file changed while it was read\n");
        EXPECT_EQ(run.status, 2);
    }
}

// ---- one walk per command ----

// An image whose entries lie far apart, so that each header after the
// fixed ones costs a read of its own: a listing, -H, an entry by its path
// and -d each read every header once after the search, as the search and
// one walk do.
TEST(LsfsReads, EachCommandWalksTheImageOnce) {
    std::string bytes = SHELL + fixed_entries();
    std::map<std::string, std::string> folder;
    for (int i = 0; i < 20; ++i) {
        const std::string data = pattern(100000 + static_cast<std::size_t>(i));
        bytes += entry("e" + std::to_string(i), "bin", data);
        folder["f/e" + std::to_string(i) + ".bin"] = data;
    }
    bytes += END_RECORD;
    const auto set_up = [&] {
        fake::reset();
        fake::put("out.img", bytes);
        put_source_folder();
        fake::put("f/a.txt", "");
        for (const auto& [path, data] : folder)
            fake::put(path, data);
    };
    set_up();
    image_reader reader;
    entry_walk walk;
    image_fault fault;
    ASSERT_TRUE(start_reading(reader, open_input("out.img").fd, fault) &&
                start_walk(reader, walk, builtin_leading_entries(), fault));
    image_entry entry;
    while (next_entry(reader, walk, entry, fault) == walk_step::entry) {
    }
    const std::string once = std::to_string(small_reads());
    ASSERT_GT(small_reads(), 20u);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"out.img"}, std::vector<std::string>{"-H", "out.img"},
          std::vector<std::string>{"out.img", "e7.bin"},
          std::vector<std::string>{"-d", "f", "out.img", "e?.bin"}}) {
        SCOPED_TRACE(args.front() + " ... " + args.back());
        set_up();
        const ended run = run_on_fake(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.small_reads, once);
    }
}

// ---- a read of a piped image that fails ----

// Before the end record or after it: the stream's error, never "not an
// image", and nothing unpacked.
TEST(LsfsFromAPipe, AReadThatFailsIsTheStreams) {
    for (std::uint64_t at : {std::uint64_t{100}, std::uint64_t{image().size()}}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"in", "9"}, std::vector<std::string>{"-x", "un", "in"}}) {
            SCOPED_TRACE(std::to_string(at) + " " + args[0]);
            fake::reset();
            fake::put_stream("in", image());
            fake::faults f;
            f.read_error = EIO;
            f.read_error_at = at;
            fake::set_faults("in", f);
            const ended run = run_on_fake(args);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "in: Input/output error\n");
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(run.files.empty());
        }
    }
}

// ---- rebuild.sh fails before a file it packs is written ----

// A folder -x made, its a.txt removed: a run stopped right after it makes
// a.txt again leaves a script that fails, not one that packs a.txt half
// written.
TEST(LsfsUnpack, TheScriptFailsBeforeAFileItPacksIsMade) {
    const ended whole = unpack_with_room(UINT64_MAX);
    ASSERT_EQ(whole.status, 0) << whole.err;
    fake::reset();
    fake::put("out.img", image());
    fake::put_folder("un");
    for (const auto& [path, bytes] : whole.files) {
        if (path.back() == '/')
            fake::put_folder(path);
        else if (path != "un/a.txt")
            fake::put(path, bytes);
    }
    fake::stop_after_creating("un/a.txt", 1, save_state);
    const ended run = run_until_stopped({"-x", "un", "out.img", "a.txt"});
    EXPECT_EQ(run.status, 128 + SIGKILL);
    EXPECT_EQ(run.files.at("un/rebuild.sh"), UNFINISHED);
}

} // namespace
