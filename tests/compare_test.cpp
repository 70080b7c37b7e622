// orv-lsfs -d end to end: an image against the folder it was packed from,
// against the folder -x made, and against another image; each kind of
// difference, each status, patterns, a pipe.
#include "harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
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
         write_file(f / "x.bin", "abcd");
         write_file(f / "levels" / "one.dat", "2");
         fs::remove(f / "x.json");
     },
     {"-H"},
     "size\tx.bin\t3\t4\nbyte\tlevels/one.dat\t1\nmissing\tx.jso\n",
     "",
     1},
    // A name cut to 31 bytes or a type to three letters: any file whose
    // path gives it that holds its bytes, else a line.
    {"two_files_that_could_have_made_an_entry",
     [](const fs::path& f) {
         write_file(f / "x.json", "{x}");
         write_file(f / "x.jsonl", "{y}");
     },
     {},
     "x.jso: several files in the folder could have made it: x.json, x.jsonl\n",
     "",
     1},
    // Where they don't all hold its bytes, the folder may pack another image.
    {"two_that_could_have_made_it_and_one_holds_its_bytes",
     [](const fs::path& f) { write_file(f / "x.jsonl", "{y}"); },
     {},
     "x.jso: several files in the folder could have made it: x.json, x.jsonl\n",
     "",
     1},
    {"a_folder_that_could_have_made_it",
     [](const fs::path& f) {
         fs::remove(f / "x.json");
         fs::create_directory(f / "x.json");
     },
     {},
     "x.jso: not in the folder\n",
     "",
     1},
    // The file at the path -x writes decides alone, whatever a copy holds.
    {"the_entrys_own_file_changed_beside_a_copy",
     [](const fs::path& f) {
         fs::copy_file(f / "x.bin", f / "x.orig.bin");
         write_file(f / "x.bin", "aXc");
     },
     {},
     "x.bin: differs at byte 2\n",
     "",
     1},
    {"a_file_that_could_have_made_it_cannot_be_read",
     [](const fs::path& f) {
         fs::remove(f / "x.json");
         fs::create_symlink("x.json", f / "x.json");
     },
     {},
     "x.jso: not in the folder\n",
     "f/x.json: Too many levels of symbolic links\n",
     2,
     "a link loop is a POSIX fixture"},
    {"exclude_alone_leaves_the_shell_out",
     [](const fs::path& f) { write_file(f / "shell.bin", "other"); },
     {"--exclude=zzz"},
     "",
     "",
     0},
    // Given patterns, only those entries, and not the shell.
    {"patterns_choose_what_is_compared",
     [](const fs::path& f) {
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
    // Opened without waiting for a writer, and then known for what it is.
    {"a_fifo_in_a_files_place",
     [](const fs::path& f) {
         fs::remove(f / "x.bin");
         ASSERT_EQ(mkfifo((f / "x.bin").c_str(), 0600), 0);
     },
     {},
     "x.bin: not a regular file in the folder\n",
     "",
     1,
     "a FIFO is a POSIX fixture"},
    {"a_file_that_cannot_be_read",
     [](const fs::path& f) {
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
    ASSERT_EQ(run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"}).status, 0);
    run_result unpacked = run_program(ORV_LSFS_PATH, dir, {"-d", "un", "out.img"});
    EXPECT_EQ(unpacked.out, "");
    EXPECT_EQ(unpacked.status, 0);
    write_source_folder(dir / "f");
    write_file(dir / "twice.img", SHELL + fixed_entries() + entry("x", "bin", "abc") +
                                      entry("x", "bin", "abc") + END_RECORD);
    run_result twice = run_program(ORV_LSFS_PATH, dir, {"-d", "f", "twice.img"});
    EXPECT_EQ(twice.out, "");
    EXPECT_EQ(twice.err, "");
    EXPECT_EQ(twice.status, 0);
    // Unpacked, the second is x.1.bin, and a change to it is no less one
    // where x.bin still holds the bytes.
    ASSERT_EQ(run_program(ORV_LSFS_PATH, dir, {"-x", "tw", "twice.img"}).status, 0);
    write_file(dir / "tw" / "x.1.bin", "abd");
    twice = run_program(ORV_LSFS_PATH, dir, {"-d", "tw", "twice.img"});
    EXPECT_EQ(twice.out, "x.1.bin: differs at byte 3\n");
    EXPECT_EQ(twice.status, 1);
}

// The folder an image was packed from compares the same, whatever dots its
// names hold and however packing cut them: each entry against the file
// that splits to its name and type, where the one at the path -x writes
// is not there.
TEST(OrvLsfsCompare, NamesThatHoldDotsOrWereCut) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_fixed_files(dir);
    const std::string long_name = std::string(40, 'n') + ".bin";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"arc.tar.gz", "tar"},
        {"notes.v2.md", "md"},
        {"notes.v2.txt", "v2 notes"},
        {"sub/x.abcd", "cut type"},
        {long_name, "cut name"},
        {"sub/deep.d/y.txt", "dotted"},
        {"z.v1.dat", "z one"},
        {"z.v2.dat", "z two"},
        {std::string(35, 'f') + "/in.txt", "in a long folder"},
    };
    std::vector<std::string> args = {"demo.img"};
    for (const auto& [path, data] : files) {
        fs::create_directories((dir / path).parent_path());
        write_file(dir / path, data);
        args.push_back(path);
    }
    ASSERT_EQ(run_program(ORV_MKFS_PATH, dir, args).status, 0);
    fs::remove(dir / "z.v2.dat");
    run_result same = run_program(ORV_LSFS_PATH, dir, {"-d", ".", "demo.img", "--exclude=z*"});
    EXPECT_EQ(same.out, "");
    EXPECT_EQ(same.err, "");
    EXPECT_EQ(same.status, 0);

    // A file at the path -x writes decides; where it is not there, the one
    // file, else a line that there are several that don't all agree.
    write_file(dir / "z.v2.dat", "z two");
    write_file(dir / "notes.txt", "mine");
    write_file(dir / "sub" / "x.abcd", "changed");
    run_result changed = run_program(ORV_LSFS_PATH, dir, {"-d", ".", "demo.img"});
    EXPECT_EQ(changed.out, "notes.txt: sizes differ: 8 bytes in the image, 4 in the folder\n"
                           "sub/x.abc: sizes differ: 8 bytes in the image, 7 in the folder\n"
                           "z.dat: several files in the folder could have made it: z.v1.dat, "
                           "z.v2.dat\n"
                           "z.1.dat: several files in the folder could have made it: z.v1.dat, "
                           "z.v2.dat\n");
    EXPECT_EQ(changed.status, 1);
}

// Files over 64 KiB are compared window by window, every byte counted from
// the start of the file.
TEST(OrvLsfsCompare, ALargeFileByteByByte) {
    temp_dir temp;
    const fs::path dir = temp.work();
    const std::string big = pattern(200000);
    write_file(dir / "out.img", SHELL + fixed_entries() + entry("big", "bin", big) + END_RECORD);
    fs::create_directories(dir / "f");
    write_fixed_files(dir / "f");
    for (std::size_t at : {std::size_t{0}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{70000}, big.size() - 1}) {
        std::string changed = big;
        changed[at] = static_cast<char>(changed[at] ^ 1);
        write_file(dir / "f" / "big.bin", changed);
        run_result compared = run_program(ORV_LSFS_PATH, dir, {"-d", "f", "out.img"});
        EXPECT_EQ(compared.out, "big.bin: differs at byte " + std::to_string(at + 1) + "\n");
        EXPECT_EQ(compared.status, 1);
    }
}

// The folder -x made of an image that holds x.bin twice: each entry is
// compared with its own file, x.1.bin the second's.
TEST(OrvLsfsCompare, EachOfTwoEntriesOfOneNameWithItsOwnFile) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "out.img", SHELL + fixed_entries() + entry("x", "bin", "first") +
                                    entry("x", "bin", "second!") + END_RECORD);
    ASSERT_EQ(run_program(ORV_LSFS_PATH, dir, {"-x", "un", "out.img"}).status, 0);
    EXPECT_EQ(run_program(ORV_LSFS_PATH, dir, {"-d", "un", "out.img"}).status, 0);
    write_file(dir / "un" / "x.1.bin", "another");
    run_result compared = run_program(ORV_LSFS_PATH, dir, {"-d", "un", "out.img"});
    EXPECT_EQ(compared.out, "x.1.bin: differs at byte 1\n");
    EXPECT_EQ(compared.status, 1);
}

// Trouble is status 2: a damaged image is never compared, nor a folder or
// an image that isn't there.
TEST(OrvLsfsCompare, TroubleIsStatusTwo) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_source_folder(dir / "f");
    std::string damaged = compared_image();
    damaged[damaged.size() - 1] = 'x';
    write_file(dir / "bad.img", damaged);
    write_file(dir / "out.img", compared_image());
    const struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"-d", "f", "bad.img"},
         "bad.img: offset " + std::to_string(damaged.size() - 1) + ": end record: non-zero byte\n"},
        {{"-d", "nowhere", "out.img"}, "nowhere: No such file or directory\n"},
        {{"-d", "bad.img", "out.img"},
         "bad.img: offset " + std::to_string(damaged.size() - 1) + ": end record: non-zero byte\n"},
        {{"-d", "f"},
         "orv-lsfs: -d needs a folder or an image to compare with, and an image\n"
         "Try 'orv-lsfs --help' for more information.\n"},
    };
    for (const auto& row : rows) {
        run_result compared = run_program(ORV_LSFS_PATH, dir, row.args);
        EXPECT_EQ(compared.out, "") << row.args[1];
        EXPECT_EQ(compared.err, row.err) << row.args[1];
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
    write_file(dir / "b.img", start + entry("y", "txt", "Y") + entry("x", "bin", "abc") +
                                  entry("w", "dat", "w") + END_RECORD);
    write_file(dir / "c.img", "SHELx" + fixed_entries() + entry("x", "bin", "abc") +
                                  entry("y", "txt", "y") + entry("z", "dat", "z") + END_RECORD);
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
    } rows[] = {
        {{"-d", "a.img", "a.img"}, "", 0},
        {{"-d", "a.img", "b.img"},
         "y.txt: differs at byte 1\nw.dat: only in b.img\nz.dat: only in a.img\n"
         "y.txt: in another order: where b.img has it (entry 9), a.img has x.bin (entry 9)\n",
         1},
        {{"-H", "-d", "a.img", "b.img"},
         "byte\ty.txt\t1\nonly-in-image\tw.dat\nonly-in-other\tz.dat\n"
         "order\ty.txt\t9\tx.bin\t9\n",
         1},
        {{"-d", "a.img", "c.img"}, "shell.bin: differs at byte 5\n", 1},
        // Patterns choose in both, and the shell is not compared.
        {{"-d", "a.img", "b.img", "--exclude=y*"},
         "w.dat: only in b.img\nz.dat: only in a.img\n",
         1},
        {{"-d", "a.img", "c.img", "x*"}, "", 0},
        {{"-d", "a.img", "b.img", "?.dat"}, "w.dat: only in b.img\nz.dat: only in a.img\n", 1},
    };
    for (const auto& row : rows) {
        run_result compared = run_program(ORV_LSFS_PATH, dir, row.args);
        EXPECT_EQ(compared.out, row.out) << row.args[row.args.size() - 1];
        EXPECT_EQ(compared.err, "");
        EXPECT_EQ(compared.status, row.status);
    }
    run_result unmatched = run_program(ORV_LSFS_PATH, dir, {"-d", "a.img", "b.img", "q*"});
    EXPECT_EQ(unmatched.out, "");
    EXPECT_EQ(unmatched.err, "b.img: no entry matches q*\n");
    EXPECT_EQ(unmatched.status, 2);
#ifndef _WIN32
    SKIP_ON_WINDOWS("the pipe is made by sh");
    run_result piped = run_program("/bin/sh", dir,
                                   {"-c", "cat a.img | \"$0\" -d /dev/stdin b.img", ORV_LSFS_PATH});
    EXPECT_EQ(piped.out,
              "y.txt: differs at byte 1\nw.dat: only in b.img\nz.dat: only in /dev/stdin\n"
              "y.txt: in another order: where b.img has it (entry 9), /dev/stdin has x.bin "
              "(entry 9)\n");
    EXPECT_EQ(piped.status, 1);
    // - is standard input for the other image too, never a folder of that name.
    piped = run_program("/bin/sh", dir, {"-c", "cat a.img | \"$0\" -d - c.img", ORV_LSFS_PATH});
    EXPECT_EQ(piped.out, "shell.bin: differs at byte 5\n");
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.status, 1);
#endif
}

// Where the two orders first part, once, however many entries moved.
// Of two images, what an entry grew by, with its sign, and where the
// images' sizes differ and every entry is compared, what the image grew by,
// by the share of the first.
TEST(OrvLsfsCompare, WhatGrew) {
    temp_dir temp;
    const fs::path dir = temp.work();
    const std::string start = SHELL + fixed_entries();
    // 537 bytes, 541 (the fill takes the three bytes more to 4), and 537 again
    // with one byte more in an entry's fill.
    write_file(dir / "a.img", start + entry("f", "dat", pattern(50)) + END_RECORD);
    write_file(dir / "b.img", start + entry("f", "dat", pattern(53)) + END_RECORD);
    write_file(dir / "c.img", start + entry("f", "dat", pattern(51)) + END_RECORD);
    const struct {
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {{"-d", "a.img", "b.img"},
         "f.dat: sizes differ: 50 bytes in a.img, 53 in b.img (+3)\n"
         "image: 537 bytes in a.img, 541 in b.img (+4, +0.7%)\n"},
        {{"-d", "b.img", "a.img"},
         "f.dat: sizes differ: 53 bytes in b.img, 50 in a.img (-3)\n"
         "image: 541 bytes in b.img, 537 in a.img (-4, -0.7%)\n"},
        {{"-d", "a.img", "c.img"}, "f.dat: sizes differ: 50 bytes in a.img, 51 in c.img (+1)\n"},
        {{"-d", "a.img", "b.img", "f.dat"},
         "f.dat: sizes differ: 50 bytes in a.img, 53 in b.img (+3)\n"},
        {{"-d", "a.img", "b.img", "-H"}, "size\tf.dat\t50\t53\nimage\timage\t537\t541\n"},
    };
    for (const auto& row : rows) {
        run_result compared = run_program(ORV_LSFS_PATH, dir, row.args);
        EXPECT_EQ(compared.out, row.out) << row.args[1] << " " << row.args[2];
        EXPECT_EQ(compared.err, "");
        EXPECT_EQ(compared.status, 1);
    }
}

TEST(OrvLsfsCompare, TheOrderOnceWhereItParts) {
    temp_dir temp;
    const fs::path dir = temp.work();
    const auto image = [](const std::string& order) {
        std::string bytes = SHELL + fixed_entries();
        for (char c : order)
            bytes += entry(std::string(1, c), "bin", std::string(1, c));
        return bytes + END_RECORD;
    };
    write_file(dir / "o.img", image("abcdef"));
    write_file(dir / "i.img", image("abfdec"));
    run_result compared = run_program(ORV_LSFS_PATH, dir, {"-d", "o.img", "i.img"});
    EXPECT_EQ(
        compared.out,
        "f.bin: in another order: where i.img has it (entry 11), o.img has c.bin (entry 11)\n");
    EXPECT_EQ(compared.status, 1);
    // Behind an entry only one holds, the numbers tell the two apart.
    write_file(dir / "o.img", image("zabc"));
    write_file(dir / "i.img", image("acb"));
    compared = run_program(ORV_LSFS_PATH, dir, {"-d", "o.img", "i.img"});
    EXPECT_EQ(compared.out, "z.bin: only in o.img\n"
                            "c.bin: in another order: where i.img has it (entry 10), o.img has "
                            "b.bin (entry 11)\n"
                            "image: 633 bytes in o.img, 585 in i.img (-48, -7.6%)\n");
}

} // namespace
