// orv-lsfs -x end to end: images of tricky arguments unpack and rebuild byte
// for byte through rebuild.sh; hostile images, folders that must be left
// alone and links planted during the run never get a byte outside the folder.
#include "common/file.h"
#include "common/kernel_copy.h"
#include "harness.h"
#include "image/image.h"
#include "unpack/unpack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <vector>

using namespace std::string_literals;

// The splice seam of kernel_copy_test.cpp.
extern void (*between_splices)(int in);
extern int (*failing_splice)(int in);

namespace {

// Opens `image` and finds its first header, as orv-lsfs does before it
// unpacks; -1 where that fails.
int start_walking(image_reader& reader, const fs::path& image, entry_walk& walk) {
    image_fault fault;
    const int fd = open_input(image.c_str()).fd;
    if (start_reading(reader, fd, fault) &&
        start_walk(reader, walk, builtin_leading_entries(), fault))
        return fd;
    ADD_FAILURE() << image << ": " << fault.what;
    sys_close_file(fd);
    return -1;
}

// Every file under `root` with its bytes (a link as "-> target"), but
// what lies under `except`.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& except = {}) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        const fs::path& path = it->path();
        if (!except.empty() && path == except) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string key = fs::relative(path, root).string();
        if (fs::is_symlink(it->symlink_status()))
            files[key] = "-> " + fs::read_symlink(path).string();
        else if (fs::is_directory(it->symlink_status()))
            files[key + "/"] = "";
        else
            files[key] = read_file(path);
    }
    // What the harness captured from the program beside its working folder.
    files.erase("stdout");
    files.erase("stderr");
    return files;
}

std::string fixed_image_start(const std::string& shell = SHELL) {
    std::string image = shell;
    for (const component& c : COMPONENTS)
        image += entry(c.name, c.type, c.data);
    return image;
}

// orv-mkfs's rule, written out again: the name before the first '.', the
// type after the last, cut to what the header holds.
std::string name_of(const std::string& argument) {
    return argument.substr(0, std::min<std::size_t>(argument.find('.'), 31));
}
std::string type_of(const std::string& argument) {
    std::size_t dot = argument.rfind('.');
    return dot == std::string::npos ? "???" : argument.substr(dot + 1, 3);
}

// rebuild.sh finds orv-mkfs on PATH.
void put_orv_mkfs_on_path(const fs::path& temp_root) {
    const fs::path bin = temp_root / "bin";
    fs::create_directories(bin);
    fs::create_symlink(ORV_MKFS_PATH, bin / "orv-mkfs");
    std::string path = bin.string() + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
}

struct unpacked_file {
    std::string argument;
    std::string data;
    std::string path; // where orv-lsfs -x puts it
};

struct unpack_row {
    const char* name;
    std::vector<unpacked_file> files;
    std::string shell = SHELL;
};

void PrintTo(const unpack_row& row, std::ostream* os) {
    *os << row.name;
}

const std::string N40(40, 'n');

const unpack_row UNPACK_ROWS[] = {
    {"names_as_orv_mkfs_makes_them",
     {{"README", "r", "README"},
      {"file.", "f", "file."},
      {".x.", "x", ".1."},
      {"a.b.c", "abc", "a.c"},
      {".profile", "p", ".pro"},
      {N40 + ".bin", "n", std::string(31, 'n') + ".bin"},
      {"-v", "v", "-v"}}},
    {"the_same_name_and_type_with_other_bytes",
     {{"x.bin", "one", "x.bin"}, {"x.y.bin", "two", "x.1.bin"}, {"x.z.bin", "three", "x.2.bin"}}},
    {"fixed_files_and_the_script_as_arguments",
     {{"shell.bin", SHELL, "shell.1.bin"},
      {"emu.bin", COMPONENTS[0].data, "emu.1.bin"},
      {"rebuild.sh", "echo", "rebuild.1.sh"}}},
    // Told apart by number on every system, as a folder that folds case
    // would make one file of them.
    {"names_that_differ_only_in_case",
     {{"REBUILD.SH", "echo", "REBUILD.1.SH"},
      {"Shell.bin", "s", "Shell.1.bin"},
      {"x.bin", "lower", "x.bin"},
      {"X.bin", "upper", "X.1.bin"}}},
    {"shell_syntax_in_names",
     {{"a b.txt", "1", "a b.txt"},
      {"it's \"q\".txt", "2", "it's \"q\".txt"},
      {"$HOME`id`.txt", "3", "$HOME`id`.txt"},
      {"new\nline.txt", "4", "new\nline.txt"},
      {"bell\a.txt", "5", "bell\a.txt"},
      {"back\\slash.txt", "6", "back\\slash.txt"}}},
    {"sub_folders_and_data_over_64_KiB",
     {{"sub/deep/x.bin", pattern(200000), "sub/deep/x.bin"},
      {"sub/y", "y", "sub/y"},
      {"big.bin", pattern(70001), "big.bin"}}},
    {"an_empty_shell", {{"x.bin", "x", "x.bin"}}, ""},
};

class UnpackRoundTrip : public testing::TestWithParam<unpack_row> {};

TEST_P(UnpackRoundTrip, UnpacksAndRebuildsByteForByte) {
    const unpack_row& row = GetParam();
    temp_dir temp;
    const fs::path dir = temp.work();
    write_fixed_files(dir);
    write_file(dir / "shell.bin", row.shell);
    std::string image = fixed_image_start(row.shell);
    std::vector<std::string> args = {"out.img"};
    std::string lines = fixed_lines();
    for (const unpacked_file& file : row.files) {
        fs::create_directories((dir / file.argument).parent_path());
        write_file(dir / file.argument, file.data);
        image += entry(name_of(file.argument), type_of(file.argument), file.data);
        args.push_back(file.argument);
        lines += file.path + " " + name_of(file.argument) + " " + type_of(file.argument) + "\n";
    }
    image += END_RECORD;
    ASSERT_EQ(run_program(ORV_MKFS_PATH, dir, args).status, 0);
    ASSERT_EQ(read_file(dir / "out.img"), image);

    run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"});
    EXPECT_EQ(unpacked.out, lines);
    EXPECT_EQ(unpacked.err, "");
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(read_file(dir / "un" / "shell.bin"), row.shell);
    for (const component& c : COMPONENTS)
        EXPECT_EQ(read_file(dir / "un" / c.path), c.data);
    for (const unpacked_file& file : row.files)
        EXPECT_EQ(read_file(dir / "un" / file.path), file.data) << file.path;

    put_orv_mkfs_on_path(dir.parent_path());
    run_result rebuilt = run_program("/bin/sh", dir, {"un/rebuild.sh", "re.img"});
    EXPECT_EQ(rebuilt.out, lines);
    EXPECT_EQ(rebuilt.err, "");
    EXPECT_EQ(rebuilt.status, 0);
    EXPECT_EQ(read_file(dir / "re.img"), image);
}

INSTANTIATE_TEST_SUITE_P(Rows, UnpackRoundTrip, testing::ValuesIn(UNPACK_ROWS), row_name());

// A shell that holds the entry magic and components of 20 KB: the search
// tries the shell's magic first, then scans on past several blocks for its
// next candidates, so the reader's block holds bytes from after the shell
// when the shell is written out.
TEST(Unpack, AShellBeforeTheBlockTheSearchLastReadComesOutWhole) {
    temp_dir temp;
    const fs::path dir = temp.work();
    const std::string shell = "SH\x70\x41\x17\x04" + std::string(40, 'L');
    std::string image = shell;
    for (const component& c : COMPONENTS)
        image += entry(c.name, c.type, pattern(20000));
    image += entry("x", "bin", "x") + END_RECORD;
    write_file(dir / "out.img", image);
    ASSERT_EQ(run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"}).status, 0);
    EXPECT_EQ(read_file(dir / "un" / "shell.bin"), shell);
    put_orv_mkfs_on_path(dir.parent_path());
    ASSERT_EQ(run_program("/bin/sh", dir, {"un/rebuild.sh", "re.img"}).status, 0);
    EXPECT_TRUE(read_file(dir / "re.img") == image);
}

// The workflow the README shows: one more file at the end of the list.
TEST(Unpack, AFileAddedToTheScriptsListIsPackedLast) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_fixed_files(dir);
    write_file(dir / "a.txt", "a");
    ASSERT_EQ(run_program(ORV_MKFS_PATH, dir, {"out.img", "a.txt"}).status, 0);
    ASSERT_EQ(run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"}).status, 0);
    std::string script = read_file(dir / "un" / "rebuild.sh");
    const std::string last = "    'a.txt' \\\n";
    ASSERT_EQ(script.substr(script.size() - last.size()), last);
    write_file(dir / "un" / "rebuild.sh", script + "    'b.txt' \\\n");
    write_file(dir / "un" / "b.txt", "bb");

    put_orv_mkfs_on_path(dir.parent_path());
    fs::create_directories(dir / "elsewhere");
    run_result rebuilt = run_program("/bin/sh", dir / "elsewhere", {"../un/rebuild.sh", "new.img"});
    EXPECT_EQ(rebuilt.out, fixed_lines() + "a.txt a txt\nb.txt b txt\n");
    EXPECT_EQ(rebuilt.err, "");
    EXPECT_EQ(rebuilt.status, 0);
    EXPECT_EQ(read_file(dir / "elsewhere" / "new.img"),
              fixed_image_start() + entry("a", "txt", "a") + entry("b", "txt", "bb") + END_RECORD);
}

// rebuild.sh packs the folder it is in, not one that cd would find first: a
// folder of the same name on CDPATH, or the logical parent of a link.
TEST(Unpack, TheScriptPacksTheFolderItIsIn) {
    temp_dir temp;
    const fs::path dir = temp.work();
    const std::string real = fixed_image_start() + entry("a", "txt", "real") + END_RECORD;
    write_file(dir / "real.img", real);
    write_file(dir / "decoy.img", fixed_image_start() + entry("a", "txt", "decoy") + END_RECORD);
    fs::create_directories(dir / "other" / "deep");
    fs::create_directory(dir / "decoy");
    fs::create_directory_symlink("other/deep", dir / "lnk");
    const struct {
        const char* folder; // unpacked from real.img
        const char* decoy;  // from decoy.img
        std::vector<std::string> run;
    } rows[] = {
        {"un", "decoy/un", {"CDPATH=" + (dir / "decoy").string(), "/bin/sh", "un/rebuild.sh"}},
        {"other/u2", "u2", {"/bin/sh", "lnk/../u2/rebuild.sh"}},
    };
    put_orv_mkfs_on_path(dir.parent_path());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder);
        ASSERT_EQ(run_program(ORV_LSFS_PATH, dir, {"-x", row.folder, "real.img"}).status, 0);
        ASSERT_EQ(run_program(ORV_LSFS_PATH, dir, {"-x", row.decoy, "decoy.img"}).status, 0);
        std::vector<std::string> args = row.run;
        args.push_back((dir / "re.img").string());
        run_result rebuilt = run_program("/usr/bin/env", dir, args);
        EXPECT_EQ(rebuilt.out, fixed_lines() + "a.txt a txt\n");
        EXPECT_EQ(rebuilt.err, "");
        EXPECT_EQ(rebuilt.status, 0);
        EXPECT_EQ(read_file(dir / "re.img"), real);
    }
}

// Names no orv-mkfs image holds, placed inside the folder with a line each.
TEST(Unpack, HostileNamesStayInsideTheFolder) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "out.img", fixed_image_start() + entry("../up", "bin", "1") +
                                    entry("/abs/x", "bin", "2") + entry("a/../../b", "???", "3") +
                                    entry("..", "???", "4") + entry("../../..", "bin", "5") +
                                    END_RECORD);
    const auto outside_before = snapshot(dir.parent_path(), dir / "un");

    run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"});
    EXPECT_EQ(unpacked.out, fixed_lines() + "up.bin ../up bin\n"
                                            "abs/x.bin /abs/x bin\n"
                                            "a/b a/../../b ???\n"
                                            "...1.??? .. ???\n"
                                            "...bin ../../.. bin\n");
    EXPECT_EQ(unpacked.err,
              "out.img: entry 9 (../up bin) is written as up.bin: its name holds . or .. as a "
              "folder\n"
              "out.img: entry 10 (/abs/x bin) is written as abs/x.bin: its name is absolute\n"
              "out.img: entry 11 (a/../../b ?\?\?) is written as a/b: its name holds . or .. as a "
              "folder\n"
              "out.img: entry 13 (../../.. bin) is written as ...bin: its name holds . or .. as a "
              "folder\n"
              "out.img: no rebuild.sh: entry 9 (../up bin) can't be packed again under that name "
              "and type\n");
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(snapshot(dir.parent_path(), dir / "un"), outside_before);
    auto expected = snapshot(dir / "un");
    std::map<std::string, std::string> written = {
        {"up.bin", "1"}, {"abs/", ""},      {"abs/x.bin", "2"}, {"a/", ""},
        {"a/b", "3"},    {"...1.???", "4"}, {"...bin", "5"},    {"shell.bin", SHELL}};
    for (const component& c : COMPONENTS)
        written[c.path] = c.data;
    EXPECT_EQ(expected, written);
}

struct no_script_row {
    const char* name;
    std::string image;
    std::string err;
};

void PrintTo(const no_script_row& row, std::ostream* os) {
    *os << row.name;
}

const no_script_row NO_SCRIPT_ROWS[] = {
    {"nothing_after_the_fixed_components", fixed_image_start() + END_RECORD,
     "out.img: no rebuild.sh: the image holds no entry after the eight fixed components\n"},
    {"a_name_no_argument_gives", fixed_image_start() + entry("a.b", "txt", "x") + END_RECORD,
     "out.img: no rebuild.sh: entry 9 (a.b txt) can't be packed again under that name and "
     "type\n"},
    // The folder made for sub/a holds SUB/a too, numbered: packing it again
    // from there would give it another name.
    {"folders_that_differ_only_in_case",
     fixed_image_start() + entry("sub/a", "bin", "1") + entry("SUB/a", "bin", "2") + END_RECORD,
     "out.img: no rebuild.sh: entry 10 (SUB/a bin) is in a folder whose name differs only in "
     "case from an earlier entry's\n"},
    // A later entry's folder takes emu.bin: the component's name and type
    // are right, but orv-mkfs would not find its file.
    {"a_fixed_component_written_elsewhere",
     fixed_image_start() + entry("emu.bin/x", "txt", "x") + END_RECORD,
     "out.img: no rebuild.sh: entry 1 (emu bin) is not the fixed component emu.bin\n"},
};

class UnpackWithoutScript : public testing::TestWithParam<no_script_row> {};

TEST_P(UnpackWithoutScript, UnpacksEverythingAndSaysWhy) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "out.img", GetParam().image);
    run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"});
    EXPECT_EQ(unpacked.err, GetParam().err);
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_TRUE(fs::exists(dir / "un" / "shell.bin"));
    EXPECT_FALSE(fs::exists(dir / "un" / "rebuild.sh"));
}

INSTANTIATE_TEST_SUITE_P(Rows, UnpackWithoutScript, testing::ValuesIn(NO_SCRIPT_ROWS), row_name());

// Only the entries whose path matches a pattern, with no shell.bin and no
// rebuild.sh; a pattern that matches nothing is named, after the others
// are unpacked, and the status is 1.
TEST(Unpack, PatternsChooseTheEntries) {
    const std::string image = fixed_image_start() + entry("levels/one", "dat", "1") +
                              entry("levels/two", "dat", "2") + entry("notes", "txt", "n") +
                              entry("x", "bin", "x") + END_RECORD;
    const struct {
        std::vector<std::string> patterns;
        std::string out;
        std::string missing; // lines for patterns that matched nothing
        std::map<std::string, std::string> files;
    } rows[] = {
        {{"levels/*"},
         "levels/one.dat levels/one dat\nlevels/two.dat levels/two dat\n",
         "",
         {{"levels/", ""}, {"levels/one.dat", "1"}, {"levels/two.dat", "2"}}},
        {{"*t*", "nothing*"},
         "font.dat font dat\nlevels/one.dat levels/one dat\nlevels/two.dat levels/two dat\n"
         "notes.txt notes txt\n",
         "out.img: no entry matches nothing*\n",
         {{"font.dat", "fnt"},
          {"levels/", ""},
          {"levels/one.dat", "1"},
          {"levels/two.dat", "2"},
          {"notes.txt", "n"}}},
        // One entry matched by both: each pattern matched.
        {{"levels/*", "*/one.dat"},
         "levels/one.dat levels/one dat\nlevels/two.dat levels/two dat\n",
         "",
         {{"levels/", ""}, {"levels/one.dat", "1"}, {"levels/two.dat", "2"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.patterns[0]);
        temp_dir temp;
        const fs::path dir = temp.work();
        write_file(dir / "out.img", image);
        std::vector<std::string> args = {"-x", "un", "out.img"};
        args.insert(args.end(), row.patterns.begin(), row.patterns.end());
        run_result unpacked = run_program(ORV_LSFS_PATH, dir, args);
        EXPECT_EQ(unpacked.out, row.out);
        EXPECT_EQ(unpacked.err, row.missing);
        EXPECT_EQ(unpacked.status, row.missing.empty() ? 0 : 1);
        EXPECT_EQ(snapshot(dir / "un"), row.files);
    }
}

// Each line names the file as it was written, in the folder made first.
TEST(Unpack, FoldersThatDifferOnlyInCaseAreOneFolder) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "out.img", fixed_image_start() + entry("sub/a", "bin", "1") +
                                    entry("SUB/a", "bin", "2") + END_RECORD);
    run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"});
    EXPECT_EQ(unpacked.out, fixed_lines() + "sub/a.bin sub/a bin\nsub/a.1.bin SUB/a bin\n");
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(read_file(dir / "un" / "sub" / "a.1.bin"), "2");
}

struct folder_row {
    const char* name;
    std::function<void(const fs::path&)> set_up; // in the working folder
    std::vector<std::string> args;
    std::string err; // empty: the unpack succeeds
};

void PrintTo(const folder_row& row, std::ostream* os) {
    *os << row.name;
}

const folder_row FOLDER_ROWS[] = {
    {"a_file",
     [](const fs::path& d) { write_file(d / "un", "keep"); },
     {"-x", "un", "out.img"},
     "un: is not a folder\n"},
    {"a_link_to_an_empty_folder",
     [](const fs::path& d) {
         fs::create_directory(d / "empty");
         fs::create_symlink("empty", d / "un");
     },
     {"-x", "un/", "out.img"},
     "un/: is a link, not a folder\n"},
    {"a_dangling_link",
     [](const fs::path& d) { fs::create_symlink("nowhere", d / "un"); },
     {"-x", "un", "out.img"},
     "un: is a link, not a folder\n"},
    {"a_bad_image",
     [](const fs::path& d) { write_file(d / "bad.img", "not an image"); },
     {"-x", "un", "bad.img"},
     "bad.img: not an image: it does not end with an end record\n"},
    {"an_image_named_like_an_option",
     [](const fs::path& d) { fs::copy_file(d / "out.img", d / "-x"); },
     {"-x", "un", "--", "-x"},
     ""},
    {"an_empty_folder",
     [](const fs::path& d) { fs::create_directory(d / "un"); },
     {"-x", "un", "out.img"},
     ""},
    // A trailing / or /. names the folder itself: made as without them.
    {"a_new_folder_named_with_a_trailing_slash",
     [](const fs::path&) {},
     {"-x", "un/", "out.img"},
     ""},
    {"a_new_folder_named_with_a_trailing_dot",
     [](const fs::path&) {},
     {"-x", "un/./", "out.img"},
     ""},
    // However the link is spelled, its last named part is the link.
    {"a_link_named_with_a_trailing_dot",
     [](const fs::path& d) {
         fs::create_directory(d / "empty");
         fs::create_symlink("empty", d / "un");
     },
     {"-x", "un/.", "out.img"},
     "un/.: is a link, not a folder\n"},
    // As mkdir -p takes it: the folder that holds un/missing, made on the way.
    {"a_folder_named_through_dot_dot",
     [](const fs::path&) {},
     {"-x", "un/missing/..", "out.img"},
     ""},
    {"a_folder_attached_to_x", [](const fs::path&) {}, {"-xun", "out.img"}, ""},
    {"an_empty_name",
     [](const fs::path&) {},
     {"-x", "", "out.img"},
     "'': No such file or directory\n"},
};

class UnpackFolder : public testing::TestWithParam<folder_row> {};

// A folder refused is left exactly as it was, and so is everything else.
TEST_P(UnpackFolder, OnlyAFolderIsUnpackedInto) {
    const folder_row& row = GetParam();
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "out.img", fixed_image_start() + entry("x", "bin", "x") + END_RECORD);
    row.set_up(dir);
    const auto before = snapshot(dir.parent_path());
    run_result unpacked = run_program(ORV_LSFS_PATH, dir, row.args);
    EXPECT_EQ(unpacked.err, row.err);
    if (row.err.empty()) {
        EXPECT_EQ(unpacked.status, 0);
        EXPECT_EQ(read_file(dir / "un" / "x.bin"), "x");
    } else {
        EXPECT_EQ(unpacked.out, "");
        EXPECT_EQ(unpacked.status, 1);
        EXPECT_EQ(snapshot(dir.parent_path()), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UnpackFolder, testing::ValuesIn(FOLDER_ROWS), row_name());

// Into a folder that holds files, as tar -x -C and unzip -d go: what is
// there stays, a file at an entry's path is kept (replaced whole with
// --overwrite), a link is left alone wherever the tree would put a file or
// a folder, and rebuild.sh comes only with every entry written.
struct into_row {
    const char* name;
    std::function<void(const fs::path& un)> set_up;
    std::vector<std::string> options;
    std::string out; // after the fixed components' lines
    std::string err;
    // What un holds then, against a whole unpack into an empty folder:
    // files changed or added, files not there.
    std::map<std::string, std::string> changes;
    std::vector<std::string> gone;
    bool script; // a rebuild.sh that packs the image, besides
    const char* not_on_windows = nullptr;
};

void PrintTo(const into_row& row, std::ostream* os) {
    *os << row.name;
}

const char X_LINE[] = "x.bin x bin\n";
const char ONE_LINE[] = "levels/one.dat levels/one dat\n";

// What the folder holds after the unpack, less `gone`, with `changes`.
std::map<std::string, std::string> unpacked_with(const std::map<std::string, std::string>& changes,
                                                 const std::vector<std::string>& gone) {
    std::map<std::string, std::string> files = {
        {"shell.bin", SHELL}, {"x.bin", "x"}, {"levels/", ""}, {"levels/one.dat", "1"}};
    for (const component& c : COMPONENTS)
        files[c.path] = c.data;
    for (const std::string& path : gone)
        files.erase(path);
    for (const auto& [path, bytes] : changes)
        files[path] = bytes;
    return files;
}

const std::string KEPT = ": is already there; kept (--overwrite replaces it)\n";
const std::string NO_SCRIPT_KEPT =
    "out.img: no rebuild.sh: files that were already there were kept\n";

// Wine shows a Linux link as what it points to, not as a reparse point.
constexpr const char* WINE_LINKS = "wine shows a link made here as what it points to";

const into_row INTO_ROWS[] = {
    {"a_file_of_another_name_stays",
     [](const fs::path& un) { write_file(un / "notes.txt", "mine"); },
     {},
     std::string(X_LINE) + ONE_LINE,
     "",
     {{"notes.txt", "mine"}},
     {},
     true},
    {"a_file_at_an_entrys_path_is_kept",
     [](const fs::path& un) { write_file(un / "x.bin", "mine"); },
     {},
     ONE_LINE,
     "un/x.bin" + KEPT + NO_SCRIPT_KEPT,
     {{"x.bin", "mine"}},
     {},
     false},
    {"a_file_that_holds_its_entrys_bytes_and_more_is_kept",
     [](const fs::path& un) { write_file(un / "x.bin", "x and more"); },
     {},
     ONE_LINE,
     "un/x.bin" + KEPT + NO_SCRIPT_KEPT,
     {{"x.bin", "x and more"}},
     {},
     false},
    {"the_script_a_stopped_run_left_is_replaced",
     [](const fs::path& un) { write_file(un / "rebuild.sh", UNFINISHED_SCRIPT); },
     {},
     std::string(X_LINE) + ONE_LINE,
     "",
     {},
     {},
     true},
    {"overwrite_replaces_it",
     [](const fs::path& un) { write_file(un / "x.bin", "mine"); },
     {"--overwrite"},
     std::string(X_LINE) + ONE_LINE,
     "",
     {},
     {},
     true},
    not_on_windows<into_row>(
        WINE_LINKS,
        {"a_link_at_a_files_path_is_left_alone",
         [](const fs::path& un) { fs::create_symlink("../../outside/x.bin", un / "x.bin"); },
         {"--overwrite"},
         ONE_LINE,
         "un/x.bin: is a link; left alone\n" + NO_SCRIPT_KEPT,
         {{"x.bin", "-> ../../outside/x.bin"}},
         {},
         false}),
    not_on_windows<into_row>(
        WINE_LINKS, {"a_link_at_a_folders_path_is_left_alone",
                     [](const fs::path& un) { fs::create_symlink("../../outside", un / "levels"); },
                     {},
                     X_LINE,
                     "un/levels: is a link, not a folder; left alone\n" + NO_SCRIPT_KEPT,
                     {{"levels", "-> ../../outside"}},
                     {"levels/", "levels/one.dat"},
                     false}),
    {"a_file_at_a_folders_path_is_left_alone",
     [](const fs::path& un) { write_file(un / "levels", "mine"); },
     {},
     X_LINE,
     "un/levels: is not a folder; left alone\n" + NO_SCRIPT_KEPT,
     {{"levels", "mine"}},
     {"levels/", "levels/one.dat"},
     false},
    {"a_folder_there_is_written_into",
     [](const fs::path& un) {
         fs::create_directory(un / "levels");
         write_file(un / "levels" / "two.dat", "mine");
     },
     {},
     std::string(X_LINE) + ONE_LINE,
     "",
     {{"levels/two.dat", "mine"}},
     {},
     true},
    {"a_rebuild_sh_there_is_kept",
     [](const fs::path& un) { write_file(un / "rebuild.sh", "mine"); },
     {},
     std::string(X_LINE) + ONE_LINE,
     "un/rebuild.sh" + KEPT,
     {{"rebuild.sh", "mine"}},
     {},
     false},
    {"overwrite_replaces_a_rebuild_sh",
     [](const fs::path& un) { write_file(un / "rebuild.sh", "mine"); },
     {"--overwrite"},
     std::string(X_LINE) + ONE_LINE,
     "",
     {},
     {},
     true},
    not_on_windows<into_row>(
        WINE_LINKS,
        {"overwrite_leaves_a_rebuild_sh_that_is_a_link_alone",
         [](const fs::path& un) { fs::create_symlink("../outside/rebuild.sh", un / "rebuild.sh"); },
         {"--overwrite"},
         std::string(X_LINE) + ONE_LINE,
         "un/rebuild.sh: is a link; left alone\n",
         {{"rebuild.sh", "-> ../outside/rebuild.sh"}},
         {},
         false}),
    {"overwrite_leaves_a_rebuild_sh_that_is_a_folder_alone",
     [](const fs::path& un) { fs::create_directory(un / "rebuild.sh"); },
     {"--overwrite"},
     std::string(X_LINE) + ONE_LINE,
     "un/rebuild.sh: is a folder; left alone\n",
     {{"rebuild.sh/", ""}},
     {},
     false},
    // A file at a name a draft may take is nobody's to remove: drafts take
    // names that are free.
    {"a_file_where_the_script_was_once_drafted_stays",
     [](const fs::path& un) { write_file(un / "rebuild.sh.new", "mine"); },
     {},
     std::string(X_LINE) + ONE_LINE,
     "",
     {{"rebuild.sh.new", "mine"}},
     {},
     true},
    {"files_named_as_drafts_stay_under_overwrite",
     [](const fs::path& un) {
         write_file(un / "rebuild.sh", "mine");
         write_file(un / "x.bin", "mine");
         write_file(un / ".orv-lsfs-1.new", "notes");
         write_file(un / ".orv-lsfs-9.new", "notes");
         fs::create_directory(un / "levels");
         write_file(un / "levels" / ".orv-lsfs-2.new", "h");
     },
     {"--overwrite"},
     std::string(X_LINE) + ONE_LINE,
     "",
     {{".orv-lsfs-1.new", "notes"}, {".orv-lsfs-9.new", "notes"}, {"levels/.orv-lsfs-2.new", "h"}},
     {},
     true},
};

class UnpackInto : public testing::TestWithParam<into_row> {};

TEST_P(UnpackInto, AFolderThatHoldsFiles) {
    const into_row& row = GetParam();
    SKIP_ON_WINDOWS(row.not_on_windows);
    temp_dir temp;
    const fs::path dir = temp.work();
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    fs::create_directories(dir / "un");
    const std::string image =
        fixed_image_start() + entry("x", "bin", "x") + entry("levels/one", "dat", "1") + END_RECORD;
    write_file(dir / "out.img", image);
    row.set_up(dir / "un");
    std::vector<std::string> args = {"-x", "un", "out.img"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    run_result unpacked = run_program(ORV_LSFS_PATH, dir, args);
    EXPECT_EQ(unpacked.out, fixed_lines() + row.out);
    EXPECT_EQ(unpacked.err, row.err);
    EXPECT_EQ(unpacked.status, row.err.empty() ? 0 : 1);
    EXPECT_TRUE(fs::is_empty(outside));
    std::map<std::string, std::string> files = snapshot(dir / "un");
    if (row.script) {
        EXPECT_EQ(files["rebuild.sh"].rfind("#!/bin/sh\n", 0), 0u);
        files.erase("rebuild.sh");
        put_orv_mkfs_on_path(dir.parent_path());
        EXPECT_EQ(run_program("/bin/sh", dir, {"un/rebuild.sh", "re.img"}).status, 0);
        EXPECT_TRUE(read_file(dir / "re.img") == image);
    }
    EXPECT_EQ(files, unpacked_with(row.changes, row.gone));
}

INSTANTIATE_TEST_SUITE_P(Rows, UnpackInto, testing::ValuesIn(INTO_ROWS), row_name());

const std::string UNFINISHED = UNFINISHED_SCRIPT;
const std::string SPOILED_LINE = "un/rebuild.sh: fails from now on, as this run wrote files it "
                                 "packs; an unpack of every entry writes it again\n";

// A rebuild.sh that the folder holds keeps its promise: it packs the image
// it came from, or fails. A run that writes a file it packs, whatever the
// image, leaves the script that fails, with a line; one that writes none
// leaves it as it was.
TEST(Unpack, AScriptNeverPacksAThirdImage) {
    const std::string a_image = fixed_image_start() + entry("x", "bin", "a-x") +
                                entry("levels/one", "dat", "1") + entry("notes", "txt", "n") +
                                END_RECORD;
    const std::string b_image = fixed_image_start() + entry("x", "bin", "b-x") +
                                entry("new", "txt", "new") + entry("extra", "txt", "e") +
                                entry("notes", "txt", "N") + END_RECORD;
    // A's entries, but for another mapper0.bin.
    std::string c_image = SHELL;
    for (const component& c : COMPONENTS)
        c_image += entry(c.name, c.type, c.path == std::string("mapper0.bin") ? "other" : c.data);
    c_image += entry("x", "bin", "a-x") + entry("levels/one", "dat", "1") +
               entry("notes", "txt", "n") + END_RECORD;
    const struct {
        const char* name;
        std::function<void(const fs::path& un)> change; // after A is unpacked
        std::vector<std::string> args;
        bool spoiled;
        std::string err; // before the spoiled line
        int status;
        const char* not_on_windows = nullptr;
    } rows[] = {
        {"an_overwrite_of_a_file_it_packs",
         [](const fs::path&) {},
         {"-x", "un", "--overwrite", "b.img", "x.bin"},
         true,
         "",
         0},
        {"an_overwrite_of_a_fixed_component",
         [](const fs::path&) {},
         {"-x", "un", "--overwrite", "c.img", "mapper0.bin"},
         true,
         "",
         0},
        {"a_file_it_does_not_pack",
         [](const fs::path&) {},
         {"-x", "un", "b.img", "new.txt"},
         false,
         "",
         0},
        {"a_file_it_packs_written_after_it_was_removed",
         [](const fs::path& un) { fs::remove(un / "x.bin"); },
         {"-x", "un", "b.img", "x.bin"},
         true,
         "",
         0},
        {"a_file_kept_is_not_written",
         [](const fs::path&) {},
         {"-x", "un", "b.img", "x.bin"},
         false,
         "un/x.bin" + KEPT,
         1},
        {"a_file_on_a_line_added_as_the_manual_shows",
         [](const fs::path& un) {
             write_file(un / "rebuild.sh", read_file(un / "rebuild.sh") + "    'extra.txt' \\\n");
         },
         {"-x", "un", "b.img", "extra.txt"},
         true,
         "",
         0},
        {"any_file_where_the_script_was_edited_past_reading",
         [](const fs::path& un) {
             write_file(un / "rebuild.sh", read_file(un / "rebuild.sh") + "echo done\n");
         },
         {"-x", "un", "b.img", "new.txt"},
         true,
         "",
         0},
        // Whatever its first lines, the script still reads as a list.
        {"an_overwrite_where_its_head_was_edited",
         [](const fs::path& un) {
             std::string text = read_file(un / "rebuild.sh");
             const std::size_t at = text.find("exec orv-mkfs ");
             text.replace(at, 14, "exec /usr/local/bin/orv-mkfs ");
             write_file(un / "rebuild.sh", text);
         },
         {"-x", "un", "--overwrite", "b.img", "x.bin"},
         true,
         "",
         0},
        // One that can't be read as this tool's is left alone, with a line
        // where the run wrote a file it may pack.
        {"a_script_it_did_not_write",
         [](const fs::path& un) {
             write_file(un / "rebuild.sh", "mine");
             fs::remove(un / "x.bin");
         },
         {"-x", "un", "b.img", "x.bin"},
         false,
         "un/rebuild.sh: left alone, though it may pack files this run wrote\n",
         0},
        {"a_link_to_a_copy_of_it",
         [](const fs::path& un) {
             fs::rename(un / "rebuild.sh", un / "copy.sh");
             fs::create_symlink("copy.sh", un / "rebuild.sh");
         },
         {"-x", "un", "--overwrite", "b.img", "x.bin"},
         false,
         "un/rebuild.sh: left alone, though it may pack files this run wrote\n",
         0,
         WINE_LINKS},
        {"a_script_it_did_not_write_and_nothing_written",
         [](const fs::path& un) { write_file(un / "rebuild.sh", "mine"); },
         {"-x", "un", "b.img", "notes.txt"},
         false,
         "un/notes.txt" + KEPT,
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.not_on_windows != nullptr && testing_windows_build())
            continue;
        temp_dir temp;
        const fs::path dir = temp.work();
        write_file(dir / "a.img", a_image);
        write_file(dir / "b.img", b_image);
        write_file(dir / "c.img", c_image);
        ASSERT_EQ(run_program(ORV_LSFS_PATH, dir, {"-x", "un", "a.img"}).status, 0);
        row.change(dir / "un");
        const std::string before = read_file(dir / "un" / "rebuild.sh");
        run_result unpacked = run_program(ORV_LSFS_PATH, dir, row.args);
        EXPECT_EQ(unpacked.err, row.err + (row.spoiled ? SPOILED_LINE : ""));
        EXPECT_EQ(unpacked.status, row.status);
        EXPECT_EQ(read_file(dir / "un" / "rebuild.sh"), row.spoiled ? UNFINISHED : before);
    }
}

// With every entry and --overwrite, the script is the new image's.
TEST(Unpack, AWholeOverwriteWritesTheNewImagesScript) {
    temp_dir temp;
    const fs::path dir = temp.work();
    const std::string b_image =
        fixed_image_start() + entry("x", "bin", "b-x") + entry("new", "txt", "new") + END_RECORD;
    write_file(dir / "a.img", fixed_image_start() + entry("x", "bin", "a-x") +
                                  entry("notes", "txt", "n") + END_RECORD);
    write_file(dir / "b.img", b_image);
    ASSERT_EQ(run_program(ORV_LSFS_PATH, dir, {"-x", "un", "a.img"}).status, 0);
    run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-x", "un", "--overwrite", "b.img"});
    EXPECT_EQ(unpacked.err, "");
    EXPECT_EQ(unpacked.status, 0);
    put_orv_mkfs_on_path(dir.parent_path());
    ASSERT_EQ(run_program("/bin/sh", dir, {"un/rebuild.sh", "re.img"}).status, 0);
    EXPECT_TRUE(read_file(dir / "re.img") == b_image);
}

// What is at a name a draft may take stays as it is, and stops nothing: a
// link, a folder, a FIFO that an open would wait on.
TEST(Unpack, WhatIsAtADraftsNameStays) {
    SKIP_ON_WINDOWS(WINE_LINKS);
    temp_dir temp;
    const fs::path dir = temp.work();
    const std::string image = fixed_image_start() + entry("x", "bin", "x") + END_RECORD;
    write_file(dir / "out.img", image);
    fs::create_directory(dir / "un");
    write_file(dir / "un" / "x.bin", "old");
    fs::create_symlink("elsewhere", dir / "un" / "rebuild.sh.new");
    fs::create_symlink("elsewhere", dir / "un" / ".orv-lsfs-1.new");
    fs::create_directory(dir / "un" / ".orv-lsfs-2.new");
    ASSERT_EQ(mkfifo((dir / "un" / ".orv-lsfs-3.new").c_str(), 0600), 0);
    const auto kinds = [&] {
        std::map<std::string, int> found;
        for (const char* name :
             {"rebuild.sh.new", ".orv-lsfs-1.new", ".orv-lsfs-2.new", ".orv-lsfs-3.new"})
            found[name] = static_cast<int>(fs::symlink_status(dir / "un" / name).type());
        return found;
    };
    const auto before = kinds();
    run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img", "--overwrite"});
    EXPECT_EQ(unpacked.err, "");
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(read_file(dir / "un" / "x.bin"), "x");
    EXPECT_EQ(kinds(), before);
    EXPECT_EQ(fs::read_symlink(dir / "un" / "rebuild.sh.new"), "elsewhere");
    put_orv_mkfs_on_path(dir.parent_path());
    ASSERT_EQ(run_program("/bin/sh", dir, {"un/rebuild.sh", "re.img"}).status, 0);
    EXPECT_TRUE(read_file(dir / "re.img") == image);
}

// A later failure removes the draft in flight only: an entry written at a
// name like a draft's, after a replacement through that name, stays.
TEST(Unpack, AFailureLeavesAnEntryNamedLikeADraft) {
    SKIP_ON_WINDOWS(NEEDS_RLIMIT_FSIZE);
    temp_dir temp;
    const fs::path dir = temp.work();
    fs::create_directories(dir / "un");
    write_file(dir / "un" / "x.bin", "old");
    write_file(dir / "out.img", fixed_image_start() + entry("x", "bin", "new") +
                                    entry(".orv-lsfs-9", "new", "kept") +
                                    entry("big", "bin", pattern(3000)) + END_RECORD);
    run_result unpacked =
        run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img", "--overwrite"}, mode::plain, 1000);
    EXPECT_EQ(unpacked.status, 1);
    EXPECT_EQ(unpacked.err.substr(unpacked.err.rfind('\n', unpacked.err.size() - 2) + 1),
              "un/big.bin: File too large\n");
    EXPECT_EQ(read_file(dir / "un" / "x.bin"), "new");
    EXPECT_EQ(read_file(dir / "un" / ".orv-lsfs-9.new"), "kept");
}

// What tells a file left alone from one written again: its inode and its
// time of last change, each file by its path.
std::map<std::string, std::string> stamps(const fs::path& root) {
    std::map<std::string, std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        struct stat status;
        if (lstat(item.path().c_str(), &status) == 0 && S_ISREG(status.st_mode))
            found[fs::relative(item.path(), root).string()] =
                std::to_string(status.st_ino) + " " + std::to_string(status.st_ctim.tv_sec) + "." +
                std::to_string(status.st_ctim.tv_nsec);
    }
    return found;
}

// The same unpack again: a file that holds its entry's bytes, and a
// rebuild.sh as it would be written, are no conflict and stay untouched,
// with --overwrite too, and the run says nothing of them, as rsync says
// nothing of a file it leaves; only what differs is kept with its line, or
// replaced with its progress line.
TEST(Unpack, TheSameUnpackTwice) {
    SKIP_ON_WINDOWS("inodes and change times are POSIX's");
    const std::string image = fixed_image_start() + entry("x", "bin", "x") +
                              entry("levels/one", "dat", "1") +
                              entry("big", "bin", pattern(200000)) + END_RECORD;
    const struct {
        const char* name;
        std::function<void(const fs::path& un)> change;
        std::vector<std::string> options;
        std::string out;
        std::string err;
        std::vector<std::string> written; // files written again
        bool script_gone = false;
    } rows[] = {
        {"as_it_was", [](const fs::path&) {}, {}, "", "", {}},
        {"as_it_was_with_overwrite", [](const fs::path&) {}, {"--overwrite"}, "", "", {}},
        {"a_file_that_differs",
         [](const fs::path& un) { write_file(un / "x.bin", "y"); },
         {},
         "",
         "un/x.bin" + KEPT,
         {}},
        {"a_large_file_that_differs_in_its_last_byte",
         [](const fs::path& un) {
             std::string data = pattern(200000);
             data.back() = static_cast<char>(data.back() ^ 1);
             write_file(un / "big.bin", data);
         },
         {"--overwrite"},
         "big.bin big bin\n",
         "",
         {"big.bin", "rebuild.sh"}},
        {"a_script_with_a_line_added",
         [](const fs::path& un) {
             write_file(un / "rebuild.sh", read_file(un / "rebuild.sh") + "    'more.txt' \\\n");
         },
         {},
         "",
         "un/rebuild.sh" + KEPT,
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        temp_dir temp;
        const fs::path dir = temp.work();
        write_file(dir / "out.img", image);
        ASSERT_EQ(run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"}).status, 0);
        const std::string script = read_file(dir / "un" / "rebuild.sh");
        row.change(dir / "un");
        const auto before = stamps(dir / "un");
        std::vector<std::string> args = {"-x", "un", "out.img"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        run_result again = run_program(ORV_LSFS_PATH, dir, args);
        EXPECT_EQ(again.out, row.out);
        EXPECT_EQ(again.err, row.err);
        EXPECT_EQ(again.status, row.err.empty() ? 0 : 1);
        auto after = stamps(dir / "un");
        for (const std::string& path : row.written) {
            EXPECT_NE(after[path], before.at(path)) << path;
            after[path] = before.at(path);
        }
        if (row.err.empty()) {
            EXPECT_EQ(read_file(dir / "un" / "rebuild.sh"), script);
        }
        if (row.script_gone) {
            EXPECT_EQ(after.count("rebuild.sh"), 0u);
            after["rebuild.sh"] = before.at("rebuild.sh");
        }
        EXPECT_EQ(after, before);
    }
}

// No output of -x is ever the image it reads: where an entry's file, the
// shell's or the script is the image itself (its own name, or a hard link
// to it), nothing is written. A link to it is left alone as any link is.
TEST(Unpack, TheImageReadIsNeverWrittenOver) {
    const std::string image =
        fixed_image_start() + entry("x", "bin", "x") + entry("notes", "txt", "n") + END_RECORD;
    const struct {
        const char* name;
        std::function<void(const fs::path& dir)> set_up; // un is there
        std::vector<std::string> args;
        std::string err;
        const char* not_on_windows;
    } rows[] = {
        {"at_an_entrys_path",
         [&](const fs::path& d) { write_file(d / "un" / "notes.txt", image); },
         {"-x", "un", "--overwrite", "un/notes.txt"},
         "un/notes.txt: is the image being unpacked (un/notes.txt); nothing was written\n",
         nullptr},
        {"a_hard_link_at_an_entrys_path",
         [&](const fs::path& d) { fs::create_hard_link(d / "out.img", d / "un" / "x.bin"); },
         {"-x", "un", "--overwrite", "out.img"},
         "un/x.bin: is the image being unpacked (out.img); nothing was written\n",
         "wine gives no file identity to a hard link made here"},
        {"as_rebuild_sh",
         [&](const fs::path& d) { write_file(d / "un" / "rebuild.sh", image); },
         {"-x", "un", "--overwrite", "un/rebuild.sh"},
         "un/rebuild.sh: is the image being unpacked (un/rebuild.sh); nothing was written\n",
         nullptr},
        {"as_shell_bin",
         [&](const fs::path& d) { write_file(d / "un" / "shell.bin", image); },
         {"-x", "un", "--overwrite", "un/shell.bin"},
         "un/shell.bin: is the image being unpacked (un/shell.bin); nothing was written\n",
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.not_on_windows != nullptr && testing_windows_build())
            continue;
        temp_dir temp;
        const fs::path dir = temp.work();
        write_file(dir / "out.img", image);
        fs::create_directories(dir / "un");
        row.set_up(dir);
        const auto before = snapshot(dir);
        run_result unpacked = run_program(ORV_LSFS_PATH, dir, row.args);
        EXPECT_EQ(unpacked.out, "");
        EXPECT_EQ(unpacked.err, row.err);
        EXPECT_EQ(unpacked.status, 1);
        EXPECT_EQ(snapshot(dir), before);
    }
    // Only what the run writes is looked at: an entry not chosen, and the
    // script and the shell of an unpack of some entries, may be the image.
    for (const char* name : {"notes.txt", "rebuild.sh", "shell.bin"}) {
        temp_dir temp;
        const fs::path dir = temp.work();
        fs::create_directories(dir / "un");
        write_file(dir / "un" / name, image);
        write_file(dir / "un" / "x.bin", "old");
        const std::string read = std::string("un/") + name;
        run_result unpacked =
            run_program(ORV_LSFS_PATH, dir, {"-x", "un", "--overwrite", read, "x.bin"});
        EXPECT_EQ(unpacked.err, std::string(name) == "rebuild.sh"
                                    ? "un/rebuild.sh: left alone, though it may pack files this "
                                      "run wrote\n"
                                    : "")
            << name;
        EXPECT_EQ(unpacked.status, 0) << name;
        EXPECT_TRUE(read_file(dir / read) == image) << name;
        EXPECT_EQ(read_file(dir / "un" / "x.bin"), "x") << name;
    }
    // An image at a name a draft could take is read, and stays.
    for (const char* name : {"rebuild.sh.new", ".orv-lsfs-1.new"}) {
        temp_dir temp;
        const fs::path dir = temp.work();
        fs::create_directories(dir / "un");
        write_file(dir / "un" / name, image);
        write_file(dir / "un" / "x.bin", "old");
        const std::string read = std::string("un/") + name;
        run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-x", "un", "--overwrite", read});
        EXPECT_EQ(unpacked.err, "") << name;
        EXPECT_EQ(unpacked.status, 0) << name;
        EXPECT_TRUE(read_file(dir / read) == image) << name;
        EXPECT_EQ(read_file(dir / "un" / "x.bin"), "x") << name;
    }
#ifndef _WIN32
    SKIP_ON_WINDOWS(WINE_LINKS);
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "out.img", image);
    fs::create_directories(dir / "un");
    fs::create_symlink("../out.img", dir / "un" / "x.bin");
    run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-x", "un", "--overwrite", "out.img"});
    EXPECT_EQ(unpacked.err, "un/x.bin: is a link; left alone\n" + NO_SCRIPT_KEPT);
    EXPECT_EQ(unpacked.status, 1);
    EXPECT_TRUE(read_file(dir / "out.img") == image);
#endif
}

// Entries below a file where their folder goes get one line, not one each.
TEST(Unpack, AFileWhereAFolderGoesGetsOneLine) {
    temp_dir temp;
    const fs::path dir = temp.work();
    fs::create_directories(dir / "un");
    write_file(dir / "un" / "levels", "mine");
    write_file(dir / "out.img", fixed_image_start() + entry("levels/one", "dat", "1") +
                                    entry("levels/two", "dat", "2") +
                                    entry("levels/deep/three", "dat", "3") + END_RECORD);
    run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"});
    EXPECT_EQ(unpacked.out, fixed_lines());
    EXPECT_EQ(unpacked.err, "un/levels: is not a folder; left alone\n" + NO_SCRIPT_KEPT);
    EXPECT_EQ(unpacked.status, 1);
}

// A deep path holds one folder open at a time, not one per level, and so
// do paths in many folders.
TEST(Unpack, DeepPathsUnderALowLimitOnOpenFiles) {
    SKIP_ON_WINDOWS("needs ulimit -n");
    temp_dir temp;
    const fs::path dir = temp.work();
    // 15 folders deep, as a name of 31 bytes can be.
    std::string deep;
    for (char level = 'a'; level <= 'o'; ++level)
        deep += std::string(1, level) + "/";
    std::string image = fixed_image_start() + entry(deep + "x", "bin", "x");
    // And from one folder to the next, each left as the next is entered.
    for (int folder = 0; folder < 12; ++folder)
        image += entry("f" + std::to_string(folder) + "/x", "bin", "x");
    write_file(dir / "out.img", image + entry(deep + "y", "bin", "y") + END_RECORD);
    run_result unpacked = run_program(
        "/bin/sh", dir, {"-c", "ulimit -n 12 && exec \"$0\" -x un out.img", ORV_LSFS_PATH});
    EXPECT_EQ(unpacked.err, "");
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(read_file(dir / "un" / (deep + "y.bin")), "y");
}

// With patterns, lines about paths come only for the entries unpacked.
TEST(Unpack, PatternsTakeOnlyTheirEntriesLines) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "out.img", fixed_image_start() + entry("../up", "bin", "1") +
                                    entry("x", "bin", "x") + END_RECORD);
    run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img", "x.bin"});
    EXPECT_EQ(unpacked.out, X_LINE);
    EXPECT_EQ(unpacked.err, "");
    EXPECT_EQ(unpacked.status, 0);
}

// --overwrite writes each file whole beside its name: an unpack stopped by
// a file-size limit leaves the old file as it was.
TEST(Unpack, AnOverwriteCutShortLeavesTheOldFile) {
    SKIP_ON_WINDOWS(NEEDS_RLIMIT_FSIZE);
    temp_dir temp;
    const fs::path dir = temp.work();
    fs::create_directories(dir / "un");
    write_file(dir / "un" / "big.bin", "old");
    write_file(dir / "out.img",
               fixed_image_start() + entry("big", "bin", pattern(3000)) + END_RECORD);
    run_result unpacked =
        run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img", "--overwrite"}, mode::plain, 1000);
    EXPECT_EQ(unpacked.err, "un/big.bin: File too large\n");
    EXPECT_EQ(unpacked.status, 1);
    EXPECT_EQ(read_file(dir / "un" / "big.bin"), "old");
}

// A pattern unpack that matches nothing makes no folder.
TEST(Unpack, PatternsThatMatchNothingMakeNoFolder) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "out.img", fixed_image_start() + entry("x", "bin", "x") + END_RECORD);
    run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img", "y*"});
    EXPECT_EQ(unpacked.out, "");
    EXPECT_EQ(unpacked.err, "out.img: no entry matches y*\n");
    EXPECT_EQ(unpacked.status, 1);
    EXPECT_FALSE(fs::exists(dir / "un"));
}

// A folder whose parents don't exist is made with them, as unzip -d makes it.
TEST(Unpack, AFolderIsMadeWithItsParents) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "out.img", fixed_image_start() + entry("x", "bin", "x") + END_RECORD);
    run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-x", "no/such/un", "out.img"});
    EXPECT_EQ(unpacked.err, "");
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(read_file(dir / "no" / "such" / "un" / "x.bin"), "x");
}

// `./README` is stored with an empty name and the type `/RE`: the file goes
// to RE, and the script names it ./RE, which gives that entry back.
TEST(Unpack, AnEntryThatAPathGivesBackIsPackedAgain) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_fixed_files(dir);
    write_file(dir / "README", "read me");
    const std::string image = fixed_image_start() + entry("", "/RE", "read me") + END_RECORD;
    ASSERT_EQ(run_program(ORV_MKFS_PATH, dir, {"out.img", "./README"}).status, 0);
    ASSERT_EQ(read_file(dir / "out.img"), image);
    run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"});
    EXPECT_EQ(unpacked.out, fixed_lines() + "RE  /RE\n");
    EXPECT_EQ(unpacked.err,
              "out.img: entry 9 ( /RE) is written as RE: its name holds . or .. as a folder\n");
    EXPECT_EQ(unpacked.status, 0);
    put_orv_mkfs_on_path(dir.parent_path());
    run_result rebuilt = run_program("/bin/sh", dir, {"un/rebuild.sh", "re.img"});
    EXPECT_EQ(rebuilt.out, fixed_lines() + "./RE  /RE\n");
    EXPECT_EQ(rebuilt.err, "");
    EXPECT_EQ(rebuilt.status, 0);
    EXPECT_EQ(read_file(dir / "re.img"), image);
}

// Under a stack of 512 KiB, Linux takes 128 KiB of arguments: 4,000 files
// of 30 bytes pass that, and the script would fail with "Argument list too
// long". It is not written; every file still is.
TEST(Unpack, NoScriptForMoreArgumentsThanTheSystemTakes) {
    temp_dir temp;
    const fs::path dir = temp.work();
    std::string image = fixed_image_start();
    for (int i = 0; i < 4000; ++i)
        image += entry("file_with_a_longer_name_" + std::to_string(10000 + i), "bin", "x");
    write_file(dir / "out.img", image + END_RECORD);
    run_result unpacked = run_program(
        "/bin/sh", dir, {"-c", "ulimit -s 512 && exec \"$0\" -x un out.img", ORV_LSFS_PATH});
    EXPECT_EQ(unpacked.err, "out.img: no rebuild.sh: its 4000 files would pass the system's limit "
                            "on the length of a command line\n");
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_FALSE(fs::exists(dir / "un" / "rebuild.sh"));
    EXPECT_EQ(read_file(dir / "un" / "file_with_a_longer_name_13999.bin"), "x");
}

// The estimate of `exec orv-mkfs OUT FILE...` against the system's limit,
// term by term. Under `ulimit -s 256` the limit is the 131072 bytes that
// glibc gives at the least, less the environment, here only E. Each file
// "e0000.bin" costs its 10 bytes and a pointer; the command costs
// "orv-mkfs", 4097 bytes of room for OUT and two pointers.
TEST(Unpack, TheScriptsCommandLineIsMeasuredTermByTerm) {
    SKIP_ON_WINDOWS("needs ulimit -s");
    SKIP_UNDER_A_LAUNCHER("the launcher gives the program a stack of its own, and the limit on "
                          "a command line that glibc derives from it");
    constexpr std::uint64_t LIMIT = 131072;
    constexpr std::uint64_t POINTER = sizeof(char*);
    constexpr std::uint64_t COMMAND = sizeof "orv-mkfs" + 4096 + 1 + 2 * POINTER;
    constexpr std::uint64_t FILE_COST = 10 + POINTER;
    constexpr std::uint64_t MOST = (LIMIT - COMMAND) / FILE_COST;
    // An environment of one variable E=x...x that takes the slack left.
    const std::uint64_t slack = LIMIT - COMMAND - MOST * FILE_COST;
    const struct {
        const char* name;
        std::uint64_t files;
        std::uint64_t environment; // bytes of E's value, with E
        bool script;
    } rows[] = {
        {"just_under", MOST, 0, true},
        // Over by less than the pointers, and less than OUT's room.
        {"just_over", MOST + 1, 0, false},
        {"over_by_the_environment", MOST, slack, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        temp_dir temp;
        const fs::path dir = temp.work();
        std::string image = fixed_image_start();
        for (std::uint64_t i = 0; i < row.files; ++i)
            image += entry("e" + std::to_string(10000 + i).substr(1), "bin", "");
        image += END_RECORD;
        write_file(dir / "out.img", image);
        const std::string environment =
            row.environment == 0 ? "" : "E=" + std::string(row.environment, 'x');
        run_result unpacked =
            run_program("/bin/sh", dir,
                        {"-c", "ulimit -s 256 && exec /usr/bin/env -i $1 \"$0\" -x un out.img",
                         ORV_LSFS_PATH, environment});
        EXPECT_EQ(unpacked.status, 0);
        EXPECT_EQ(fs::exists(dir / "un" / "rebuild.sh"), row.script);
        if (!row.script) {
            EXPECT_EQ(unpacked.err, "out.img: no rebuild.sh: its " + std::to_string(row.files) +
                                        " files would pass the system's limit on the length of "
                                        "a command line\n");
            continue;
        }
        put_orv_mkfs_on_path(dir.parent_path());
        run_result rebuilt = run_program("/bin/sh", dir, {"un/rebuild.sh", "re.img"});
        EXPECT_EQ(rebuilt.status, 0);
        EXPECT_TRUE(read_file(dir / "re.img") == image);
    }
}

// Run from a folder that was removed, the script fails as orv-mkfs would
// there, and writes no image anywhere else (such as /new.img).
TEST(Unpack, TheScriptFailsInAFolderThatWasRemoved) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "out.img", fixed_image_start() + entry("a", "txt", "a") + END_RECORD);
    ASSERT_EQ(run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"}).status, 0);
    put_orv_mkfs_on_path(dir.parent_path());
    const fs::path root_image = fs::path("/") / ("orv-test-" + std::to_string(getpid()) + ".img");
    const std::string name = root_image.filename().string();
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        if (!fs::exists(shell))
            continue;
        run_result rebuilt = run_program(
            shell, dir,
            {"-c", "mkdir gone && cd gone && rmdir ../gone && sh ../un/rebuild.sh " + name});
        EXPECT_EQ(rebuilt.out, "") << shell;
        EXPECT_EQ(rebuilt.err.substr(rebuilt.err.rfind('\n', rebuilt.err.size() - 2) + 1),
                  name + ": No such file or directory\n")
            << shell;
        EXPECT_EQ(rebuilt.status, 1) << shell;
        EXPECT_FALSE(fs::exists(root_image)) << shell;
        fs::remove(root_image);
    }
}

// An image cut after the run found its first header, as one being built
// again would be: the unpacking walk says so.
// Rewritten to the same length after the run found its first header: the
// walk that plans the files says so, before the folder is made.
TEST(UnpackInProcess, AnImageRewrittenDuringTheRunChanged) {
    temp_dir temp;
    const fs::path dir = temp.work();
    const fs::path image = dir / "out.img";
    const std::string bytes = fixed_image_start() + entry("x", "bin", "x") + END_RECORD;
    write_file(image, bytes);
    const std::unique_ptr<image_reader> reader(new image_reader);
    entry_walk walk;
    const int fd = start_walking(*reader, image, walk);
    ASSERT_GE(fd, 0);
    rewrite_file(image, bytes, reader->change_time);
    const std::string folder = (dir / "un").string();
    failure failed;
    EXPECT_EQ(unpack(image.c_str(), *reader, walk, folder.c_str(), failed), 1);
    EXPECT_EQ(failed.path, image.string());
    EXPECT_EQ(failed.reason, "file changed while it was read");
    EXPECT_FALSE(fs::exists(folder));
    sys_close_file(fd);
}

// What the splice seam's hook rewrites, and the change time it must leave.
// Whether the unpack splices a large file into `dir`: onto ext4 alone.
constexpr const char* SPLICED_ONLY_ONTO_EXT4 = "large files are spliced only onto ext4";
bool splices_onto(const fs::path& dir) {
#ifdef __linux__
    struct statfs system;
    return kernel_copy_available() && statfs(dir.c_str(), &system) == 0 &&
           system.f_type == EXT4_SUPER_MAGIC;
#else
    (void)dir;
    return false;
#endif
}

fs::path rewritten_image;
std::string rewritten_bytes;
std::int64_t rewritten_since = 0;

// Rewritten while the files are written (between two splices of a large
// one): every file is written, then the run fails, and rebuild.sh is still
// the script that says the unpack did not finish.
TEST(UnpackInProcess, AnImageRewrittenWhileItsFilesAreWrittenChanged) {
    temp_dir temp;
    const fs::path dir = temp.work();
    if (!splices_onto(dir))
        GTEST_SKIP() << SPLICED_ONLY_ONTO_EXT4;
    rewritten_image = dir / "out.img";
    rewritten_bytes =
        fixed_image_start() + entry("big", "bin", pattern(3 * 1024 * 1024)) + END_RECORD;
    write_file(rewritten_image, rewritten_bytes);
    const std::unique_ptr<image_reader> reader(new image_reader);
    entry_walk walk;
    const int fd = start_walking(*reader, rewritten_image, walk);
    ASSERT_GE(fd, 0);
    rewritten_since = reader->change_time;
    between_splices = [](int) {
        rewrite_file(rewritten_image, rewritten_bytes, rewritten_since);
        between_splices = nullptr;
    };
    const std::string folder = (dir / "un").string();
    failure failed;
    testing::internal::CaptureStdout();
    EXPECT_EQ(unpack(rewritten_image.c_str(), *reader, walk, folder.c_str(), failed), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), fixed_lines() + "big.bin big bin\n");
    EXPECT_EQ(failed.path, rewritten_image.string());
    EXPECT_EQ(failed.reason, "file changed while it was read");
    between_splices = nullptr;
    EXPECT_TRUE(fs::exists(dir / "un" / "big.bin"));
    run_result rebuilt = run_program("/bin/sh", dir, {"un/rebuild.sh", "re.img"});
    EXPECT_EQ(rebuilt.err, "rebuild.sh: the unpack that made this folder did not finish\n");
    EXPECT_EQ(rebuilt.status, 1);
    EXPECT_FALSE(fs::exists(dir / "re.img"));
    sys_close_file(fd);
}

// A splice refused after its first piece: the rest of the file comes
// through the reader's block, from where the kernel stopped.
TEST(UnpackInProcess, AKernelCopyCutShortIsFinishedThroughTheBlock) {
    temp_dir temp;
    const fs::path dir = temp.work();
    if (!splices_onto(dir))
        GTEST_SKIP() << SPLICED_ONLY_ONTO_EXT4;
    const std::string data = pattern(3 * 1024 * 1024 + 5);
    const fs::path image = dir / "out.img";
    write_file(image, fixed_image_start() + entry("big", "bin", data) + END_RECORD);
    const std::unique_ptr<image_reader> reader(new image_reader);
    entry_walk walk;
    const int fd = start_walking(*reader, image, walk);
    ASSERT_GE(fd, 0);
    static int splices = 0;
    splices = 0;
    failing_splice = [](int) { return ++splices > 1 ? EINVAL : 0; };
    testing::internal::CaptureStdout();
    failure failed;
    EXPECT_EQ(unpack(image.c_str(), *reader, walk, (dir / "un").c_str(), failed), 0);
    EXPECT_FALSE(failed) << failed.reason;
    testing::internal::GetCapturedStdout();
    failing_splice = nullptr;
    EXPECT_GT(splices, 1) << "the kernel copy was not cut short";
    EXPECT_TRUE(read_file(dir / "un" / "big.bin") == data);
    sys_close_file(fd);
}

// An unpack stopped part way, here by a file-size limit, leaves a
// rebuild.sh that fails, not one that packs what is there.
TEST(Unpack, AnUnpackCutShortLeavesAScriptThatFails) {
    SKIP_ON_WINDOWS(NEEDS_RLIMIT_FSIZE);
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "out.img", fixed_image_start() + entry("big", "bin", pattern(3000)) +
                                    entry("x", "bin", "x") + END_RECORD);
    run_result unpacked =
        run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"}, mode::plain, 1000);
    EXPECT_EQ(unpacked.err, "un/big.bin: File too large\n");
    EXPECT_EQ(unpacked.status, 1);
    run_result rebuilt = run_program("/bin/sh", dir, {"un/rebuild.sh", "re.img"});
    EXPECT_EQ(rebuilt.out, "");
    EXPECT_EQ(rebuilt.err, "rebuild.sh: the unpack that made this folder did not finish\n");
    EXPECT_EQ(rebuilt.status, 1);
    EXPECT_FALSE(fs::exists(dir / "re.img"));
}

// Under a file-size limit of every size up to the script's own, the unpack
// leaves no rebuild.sh, the one that fails, or the whole one, which packs
// the image again byte for byte: never a prefix that runs.
TEST(Unpack, AFileSizeLimitAtAnyByteLeavesNoPartialScript) {
    SKIP_ON_WINDOWS(NEEDS_RLIMIT_FSIZE);
    temp_dir temp;
    const fs::path dir = temp.work();
    // Tiny entries under long names: the script is the largest file.
    std::string image = fixed_image_start();
    for (const char* name : {"a-long-name-for-a-tiny-entry-01", "a-long-name-for-a-tiny-entry-02"})
        image += entry(name, "txt", "x");
    image += END_RECORD;
    write_file(dir / "out.img", image);
    ASSERT_EQ(run_program(ORV_LSFS_PATH, dir, {"-x", "whole", "out.img"}).status, 0);
    const std::string script = read_file(dir / "whole" / "rebuild.sh");
    const std::string unfinished = UNFINISHED_SCRIPT;
    put_orv_mkfs_on_path(dir.parent_path());
    for (std::uint64_t limit = 0; limit <= script.size(); ++limit) {
        const fs::path un = dir / ("un" + std::to_string(limit));
        run_result unpacked = run_program(
            ORV_LSFS_PATH, dir, {"-x", un.filename().string(), "out.img"}, mode::plain, limit);
        const fs::path made = un / "rebuild.sh";
        if (limit < script.size()) {
            EXPECT_EQ(unpacked.status, 1) << limit;
            EXPECT_TRUE(!fs::exists(made) || read_file(made) == unfinished)
                << "under a limit of " << limit << " bytes, rebuild.sh holds\n"
                << read_file(made);
        } else {
            EXPECT_EQ(unpacked.status, 0) << unpacked.err;
            EXPECT_TRUE(read_file(made) == script);
            run_result rebuilt = run_program("/bin/sh", un, {"rebuild.sh", "../re.img"});
            EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
            EXPECT_TRUE(read_file(dir / "re.img") == image);
        }
    }
}

TEST(UnpackInProcess, AnImageCutDuringTheRunChanged) {
    temp_dir temp;
    const fs::path dir = temp.work();
    const fs::path image = dir / "out.img";
    write_file(image, fixed_image_start() + entry("big", "bin", pattern(200000)) +
                          entry("x", "bin", "x") + END_RECORD);
    const std::unique_ptr<image_reader> reader(new image_reader);
    entry_walk walk;
    const int fd = start_walking(*reader, image, walk);
    ASSERT_GE(fd, 0);
    fs::resize_file(image, 150000);
    const std::string folder = (dir / "un").string();
    failure failed;
    EXPECT_EQ(unpack(image.c_str(), *reader, walk, folder.c_str(), failed), 1);
    EXPECT_EQ(failed.path, image.string());
    EXPECT_EQ(failed.reason, "file changed while it was read");
    EXPECT_FALSE(fs::exists(folder));
    sys_close_file(fd);
}

// The file being written is blamed, the run stops there, and what was
// written stays.
TEST(Unpack, AWriteThatFailsStopsTheRunAtItsFile) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "out.img", fixed_image_start() + entry("small", "bin", "s") +
                                    entry("big", "bin", pattern(3000)) +
                                    entry("after", "bin", "a") + END_RECORD);
    run_result unpacked =
        run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"}, mode::plain, 2000);
    EXPECT_EQ(unpacked.out, fixed_lines() + "small.bin small bin\nbig.bin big bin\n");
    EXPECT_EQ(unpacked.err, "un/big.bin: File too large\n");
    EXPECT_EQ(unpacked.status, 1);
    EXPECT_EQ(read_file(dir / "un" / "small.bin"), "s");
    EXPECT_EQ(read_file(dir / "un" / "big.bin"), pattern(2000));
    EXPECT_FALSE(fs::exists(dir / "un" / "after.bin"));
}

// The lines of a terminal, escaped as orv-mkfs escapes its own there.
TEST(Unpack, LinesOnATerminalAreEscaped) {
    if (!terminal_available())
        GTEST_SKIP() << "no pseudo-terminals here";
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "out.img", fixed_image_start() + entry("bell\a", "txt", "b") + END_RECORD);
    run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"}, mode::terminal);
    EXPECT_EQ(unpacked.out, fixed_lines() + "bell\\x07.txt bell\\x07 txt\n");
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(read_file(dir / "un" / "bell\a.txt"), "b");
}

// A thread plants links in the folder as soon as it is written to: at a file's
// path and at a folder's, both pointing outside. Whatever the timing, no
// byte lands outside, and each link is named and left alone.
TEST(Unpack, LinksPlantedDuringTheRunAreNeverFollowed) {
    temp_dir temp;
    const fs::path dir = temp.work();
    const fs::path outside = dir.parent_path() / "outside";
    fs::create_directory(outside);
    std::string image = fixed_image_start();
    for (int i = 0; i < 4000; ++i)
        image += entry("f" + std::to_string(i), "bin", "d");
    image += entry("late/x", "bin", "late") + entry("last", "bin", "last") + END_RECORD;
    write_file(dir / "out.img", image);

    std::atomic<bool> done{false};
    std::atomic<int> planted{0};
    std::thread planter([&] {
        const fs::path un = dir / "un";
        // Once the run holds the folder open and writes into it: a folder
        // that is not empty before then is refused whole.
        while (!done && !fs::exists(un / "shell.bin"))
            std::this_thread::yield();
        planted += symlink(outside.c_str(), (un / "late").c_str()) == 0;
        planted += symlink((outside / "last.bin").c_str(), (un / "last.bin").c_str()) == 0;
    });
    run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"});
    done = true;
    planter.join();

    EXPECT_TRUE(fs::is_empty(outside));
    ASSERT_EQ(planted, 2) << "the run ended before the links could be planted";
    EXPECT_EQ(unpacked.err, "un/late: is a link, not a folder; left alone\n"
                            "un/last.bin: is a link; left alone\n"
                            "out.img: no rebuild.sh: files that were already there were kept\n");
    EXPECT_EQ(unpacked.status, 1);
}

// A run killed just before its draft takes a name, as strace holds it:
// the old file stays, and nothing is left of the draft.
TEST(Unpack, AKillBeforeTheDraftIsNamedLeavesNothingOfIt) {
    const char* const STRACE = "/usr/bin/strace";
    if (!fs::exists(STRACE))
        GTEST_SKIP() << "needs strace, to stop the run at a chosen call";
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "out.img", fixed_image_start() + entry("x", "bin", "new") + END_RECORD);
    fs::create_directory(dir / "un");
    write_file(dir / "un" / "x.bin", "old");
    run_result killed = run_program(STRACE, dir,
                                    {"-f", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
                                     "-e", "trace=linkat", "-e", "inject=linkat:signal=KILL:when=1",
                                     ORV_LSFS_PATH, "-x", "un", "out.img", "x.bin", "--overwrite"});
    EXPECT_NE(killed.status, 0);
    EXPECT_EQ(snapshot(dir / "un"), (std::map<std::string, std::string>{{"x.bin", "old"}}));
}

// A folder swapped in between the run making a folder and opening it
// again: the run, held up by strace on its way out of mkdir, finds one that
// holds a file it never wrote, and refuses to write into it; the folder to
// unpack into, and one inside it. (The leak checker of a sanitized build
// can't run under ptrace, so it is left off.)
TEST(Unpack, AFolderSwappedInForOneTheRunMadeIsRefused) {
#ifdef RENAME_EXCHANGE
    const char* const STRACE = "/usr/bin/strace";
    if (!fs::exists(STRACE))
        GTEST_SKIP() << "needs strace, to hold the run up after mkdir";
    const struct {
        const char* folder; // the one swapped
        std::string out;
    } rows[] = {{"un", ""}, {"un/late", fixed_lines()}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder);
        temp_dir temp;
        const fs::path dir = temp.work();
        fs::create_directory(dir / "decoy");
        write_file(dir / "decoy" / "theirs", "theirs");
        write_file(dir / "out.img", fixed_image_start() + entry("late/x", "bin", "x") + END_RECORD);
        std::atomic<bool> done{false};
        std::atomic<bool> swapped{false};
        const fs::path made = dir / row.folder;
        std::thread swapper([&] {
            while (!done && !fs::exists(made))
                std::this_thread::yield();
            swapped = renameat2(AT_FDCWD, (dir / "decoy").c_str(), AT_FDCWD, made.c_str(),
                                RENAME_EXCHANGE) == 0;
        });
        run_result unpacked =
            run_program(STRACE, dir,
                        {"-f", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                         "trace=mkdir,mkdirat", "-e", "inject=mkdir,mkdirat:delay_exit=300000",
                         ORV_LSFS_PATH, "-x", "un", "out.img"});
        done = true;
        swapper.join();
        ASSERT_TRUE(swapped) << "the run ended before the folder could be swapped";
        EXPECT_EQ(unpacked.out, row.out);
        EXPECT_EQ(unpacked.err, std::string(row.folder) + ": is not the folder this run made\n");
        EXPECT_EQ(unpacked.status, 1);
        EXPECT_EQ(fs::directory_iterator(made)->path().filename(), "theirs");
        EXPECT_EQ(std::distance(fs::directory_iterator(made), fs::directory_iterator()), 1);
    }
#else
    GTEST_SKIP() << "needs renameat2";
#endif
}

} // namespace
