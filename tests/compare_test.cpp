// orv-lsfs -d end to end: an image against the folder it was packed from,
// against the folder -x made, and against another image; each kind of
// difference, each status, patterns, a pipe.
#include "harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The image the compare rows start from, and the folder it was packed from.
std::string compared_image() {
    // The third entry's type is "jso", cut to three letters, while write_source_folder makes
    // x.json, so even the plain row has to match a cut type to its file.
    return SHELL + fixed_entries() + entry("x", "bin", "abc") + entry("levels/one", "dat", "1") +
           entry("x", "jso", "{}") + END_RECORD;
}

// Must hold the same bytes as the entries of compared_image(), or the row that expects no
// difference fails; a change to one needs the same change to the other.
void write_source_folder(const fs::path& folder) {
    fs::create_directories(folder);
    write_fixed_files(folder);
    write_file(folder / "x.bin", "abc");
    fs::create_directories(folder / "levels");
    write_file(folder / "levels" / "one.dat", "1");
    write_file(folder / "x.json", "{}");
}

// One run of -d on a fresh folder and image. Both streams are compared whole, so an empty string
// means that nothing may be printed there. The rows expect status 0 for no difference, 1 for a
// difference and 2 for trouble.
struct compare_row {
    const char* name;
    std::function<void(const fs::path& folder)> change; // to the source folder
    std::vector<std::string> args;                      // after -d f out.img
    std::string out;
    std::string err;
    int status;
    const char* not_on_windows = nullptr;
};

// Googletest finds this by argument lookup and prints the row's name when a test fails, in place
// of the raw bytes of the struct.
void PrintTo(const compare_row& row, std::ostream* os) {
    *os << row.name;
}

// Byte numbers count from 1: "abc" against "aXc" is "differs at byte 2". When the sizes differ, as
// with "abc" and "abcd", the sizes are reported and no byte.
const compare_row COMPARE_ROWS[] = {
    {"the_source_folder", [](const fs::path&) {}, {}, "", "", 0},
    {"files_the_image_does_not_hold",
     [](const fs::path& f) { write_file(f / "notes.txt", "mine"); },
     {},
     "",
     "",
     0},
    {"a_missing_file",
     [](const fs::path& f) { fs::remove(f / "x.bin"); },
     {},
     "x.bin: not in the folder\n",
     "",
     1},
    {"a_folder_in_a_files_place",
     [](const fs::path& f) {
         // The file has to go first, since a folder can't be made under a name that a regular file
         // holds.
         fs::remove(f / "x.bin");
         fs::create_directory(f / "x.bin");
     },
     {},
     "x.bin: not a regular file in the folder\n",
     "",
     1},
    {"another_size",
     [](const fs::path& f) { write_file(f / "x.bin", "abcd"); },
     {},
     "x.bin: sizes differ: 3 bytes in the image, 4 in the folder\n",
     "",
     1},
    {"another_byte",
     [](const fs::path& f) { write_file(f / "x.bin", "aXc"); },
     {},
     "x.bin: differs at byte 2\n",
     "",
     1},
    {"another_shell",
     [](const fs::path& f) { write_file(f / "shell.bin", "SHELx"); },
     {},
     "shell.bin: differs at byte 5\n",
     "",
     1},
    {"for_scripts",
     [](const fs::path& f) {
         // One difference of each of three kinds, to show that the lines follow the order of the
         // entries in the image. The missing file is listed as x.jso, the image's name for it, not
         // as x.json.
         write_file(f / "x.bin", "abcd");
         write_file(f / "levels" / "one.dat", "2");
         fs::remove(f / "x.json");
     },
     {"-H"},
     "size\tx.bin\t3\t4\nbyte\tlevels/one.dat\t1\nmissing\tx.jso\n",
     "",
     1},
    // A name cut to 31 bytes or a type to three letters: the one file
    // whose name gives it, else a line.
    {"two_files_that_could_have_made_an_entry",
     [](const fs::path& f) { write_file(f / "x.jsonl", "{}"); },
     {},
     "x.jso: several files in the folder could have made it: x.json, x.jsonl\n",
     "",
     1},
    // Given patterns, only those entries, and not the shell.
    {"patterns_choose_what_is_compared",
     [](const fs::path& f) {
         // Both changes lie outside the choice: the shell is left out once patterns are given, and
         // x.bin is excluded. Only levels/one.dat is compared, and it is untouched, so the status
         // is 0.
         write_file(f / "shell.bin", "other");
         write_file(f / "x.bin", "other");
     },
     {"levels/*", "--exclude=*.bin"},
     "",
     "",
     0},
    {"a_pattern_that_matches_nothing",
     [](const fs::path&) {},
     {"zzz"},
     "",
     "out.img: no entry matches zzz\n",
     2},
    {"a_file_that_cannot_be_read",
     [](const fs::path& f) {
         // The link's target is its own name, so opening it can never end and fails with ELOOP.
         // The file is removed first because a link can't be made over an existing name.
         fs::remove(f / "x.bin");
         fs::create_symlink("x.bin", f / "x.bin");
     },
     {},
     "",
     "f/x.bin: Too many levels of symbolic links\n",
     2,
     "a link loop is a POSIX fixture"},
};

// The plain TEST cases further down share this name but not this fixture: the parametrised suite
// is registered under the prefix "Rows/", which keeps the two apart.
class OrvLsfsCompare : public testing::TestWithParam<compare_row> {};

TEST_P(OrvLsfsCompare, AnImageWithAFolder) {
    const compare_row& row = GetParam();
    SKIP_ON_WINDOWS(row.not_on_windows);
    temp_dir temp;
    const fs::path dir = temp.work();
    write_source_folder(dir / "f");
    write_file(dir / "out.img", compared_image());
    // The image is built from literals, not from the folder, so a change made here reaches one
    // side of the comparison only.
    row.change(dir / "f");
    // The names are relative and the program runs in `dir`, so the expected messages can say
    // "f/x.bin" and "out.img" without the temporary path.
    std::vector<std::string> args = {"-d", "f", "out.img"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    run_result compared = run_program(ORV_LSFS_PATH, dir, args);
    EXPECT_EQ(compared.out, row.out);
    EXPECT_EQ(compared.err, row.err);
    EXPECT_EQ(compared.status, row.status);
}

INSTANTIATE_TEST_SUITE_P(Rows, OrvLsfsCompare, testing::ValuesIn(COMPARE_ROWS), row_name());

// The folder that -x made compares equal too (rebuild.sh aside), and so
// does a source folder that holds one file packed twice.
TEST(OrvLsfsCompare, TheUnpackedFolderAndAFilePackedTwice) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "out.img", compared_image());
    // An assertion that ends the test, since without the unpacked folder the next run would only
    // report trouble.
    ASSERT_EQ(run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"}).status, 0);
    run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-d", "un", "out.img"});
    EXPECT_EQ(unpacked.out, "");
    EXPECT_EQ(unpacked.status, 0);
    write_source_folder(dir / "f");
    // Both x.bin entries are checked against the single x.bin in the folder. The other files
    // there, such as levels/one.dat, have no entry in this image and must bring no line.
    write_file(dir / "twice.img", SHELL + fixed_entries() + entry("x", "bin", "abc") +
                                      entry("x", "bin", "abc") + END_RECORD);
    run_result twice = run_program(ORV_LSFS_PATH, dir, {"-d", "f", "twice.img"});
    EXPECT_EQ(twice.out, "");
    EXPECT_EQ(twice.err, "");
    EXPECT_EQ(twice.status, 0);
}

// Trouble is status 2: a damaged image is never compared, nor a folder or
// an image that isn't there.
TEST(OrvLsfsCompare, TroubleIsStatusTwo) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_source_folder(dir / "f");
    std::string damaged = compared_image();
    // The last byte belongs to the end record, so the entries before it stay whole and the
    // expected offset is the image's size less one.
    damaged[damaged.size() - 1] = 'x';
    write_file(dir / "bad.img", damaged);
    write_file(dir / "out.img", compared_image());
    // An `err` of "usage" stands for any text that begins with that word; the other rows give the
    // full message. In the third row a file stands where the folder would, and is read as an
    // image.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"-d", "f", "bad.img"},
         "bad.img: offset " + std::to_string(damaged.size() - 1) + ": end record: non-zero byte\n"},
        {{"-d", "nowhere", "out.img"}, "nowhere: No such file or directory\n"},
        {{"-d", "bad.img", "out.img"},
         "bad.img: offset " + std::to_string(damaged.size() - 1) + ": end record: non-zero byte\n"},
        {{"-d", "f"}, "usage"},
    };
    for (const auto& row : rows) {
        run_result compared = run_program(ORV_LSFS_PATH, dir, row.args);
        // The streams are joined so that no row depends on which of them carries the message, yet
        // stray output on either still fails the full comparison.
        const std::string said = compared.out + compared.err;
        EXPECT_EQ(said.substr(0, row.err == "usage" ? 5 : std::string::npos), row.err)
            << row.args[1];
        EXPECT_EQ(compared.status, 2) << row.args[1];
    }
}

// An entry named through ".." is looked for where -x puts it, inside the
// folder, never beside it.
TEST(OrvLsfsCompare, NeverReadsOutsideTheFolder) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_source_folder(dir / "f");
    // Has the same bytes as the entry on purpose: if ".." were followed out of f, the two would
    // compare equal and the status would be 0. The expected "not in the folder" shows that
    // f/outside.txt was looked for.
    write_file(dir / "outside.txt", "secret");
    write_file(dir / "up.img",
               SHELL + fixed_entries() + entry("../outside", "txt", "secret") + END_RECORD);
    run_result compared = run_program(ORV_LSFS_PATH, dir, {"-d", "f", "up.img"});
    EXPECT_EQ(compared.out, "outside.txt: not in the folder\n");
    EXPECT_EQ(compared.err, "");
    EXPECT_EQ(compared.status, 1);
}

// Two images: what only one holds, what differs, and the order, the shell
// included; either may come from a pipe.
TEST(OrvLsfsCompare, TwoImages) {
    temp_dir temp;
    const fs::path dir = temp.work();
    const std::string start = SHELL + fixed_entries();
    write_file(dir / "a.img", start + entry("x", "bin", "abc") + entry("y", "txt", "y") +
                                  entry("z", "dat", "z") + END_RECORD);
    // Against a.img, y.txt has another byte, z.dat is gone, w.dat is new and x.bin has changed
    // places with y.txt. The swap gives one order line, for x.bin, entry 9 against 10; y.txt gets
    // only its byte line.
    write_file(dir / "b.img", start + entry("y", "txt", "Y") + entry("x", "bin", "abc") +
                                  entry("w", "dat", "w") + END_RECORD);
    // The same entries as a.img in the same order, so the only difference is the last byte of the
    // shell.
    write_file(dir / "c.img", "SHELx" + fixed_entries() + entry("x", "bin", "abc") +
                                  entry("y", "txt", "y") + entry("z", "dat", "z") + END_RECORD);
    // With -H, "image" is the second operand and "other" the first: w.dat, held by b.img alone, is
    // only-in-image when the operands are a.img b.img.
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
    } rows[] = {
        {{"-d", "a.img", "a.img"}, "", 0},
        {{"-d", "a.img", "b.img"},
         "y.txt: differs at byte 1\nw.dat: only in b.img\nz.dat: only in a.img\n"
         "x.bin: in another order: entry 9 in a.img, entry 10 in b.img\n",
         1},
        {{"-H", "-d", "a.img", "b.img"},
         "byte\ty.txt\t1\nonly-in-image\tw.dat\nonly-in-other\tz.dat\norder\tx.bin\t9\t10\n",
         1},
        {{"-d", "a.img", "c.img"}, "shell.bin: differs at byte 5\n", 1},
    };
    for (const auto& row : rows) {
        run_result compared = run_program(ORV_LSFS_PATH, dir, row.args);
        EXPECT_EQ(compared.out, row.out) << row.args[row.args.size() - 1];
        EXPECT_EQ(compared.err, "");
        EXPECT_EQ(compared.status, row.status);
    }
#ifndef _WIN32
    SKIP_ON_WINDOWS("the pipe is made by sh");
    // The argument after the script becomes $0, so the program's path needs no quoting inside it.
    // A pipeline's status is that of its last command, here the program, and the pipe is named
    // /dev/stdin in its messages.
    run_result piped = run_program("/bin/sh", dir,
                                   {"-c", "cat a.img | \"$0\" -d /dev/stdin b.img", ORV_LSFS_PATH});
    EXPECT_EQ(piped.out,
              "y.txt: differs at byte 1\nw.dat: only in b.img\nz.dat: only in /dev/stdin\n"
              "x.bin: in another order: entry 9 in /dev/stdin, entry 10 in b.img\n");
    EXPECT_EQ(piped.status, 1);
#endif
}

} // namespace
