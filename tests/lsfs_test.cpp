// End-to-end cases for orv-lsfs: images that orv-mkfs builds list back as
// their inputs, in listings written out here, and extract to exactly their
// bytes; hand-made bad images get their exact failure line.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace std::string_literals;

namespace {

// The heading and the fixed components' lines of an image that starts with
// the 5-byte SHELL, its name column `width` wide: as wide as its longest
// name.
std::string fixed_listing(std::size_t width = 7) {
    // Builds one row: the columns before the name as they stand, the name padded to `width`, two
    // spaces, the path. The heading goes through it as well, so "name" is padded like the names
    // below it.
    const auto line = [&](const char* start, const std::string& name, const char* path) {
        // `width` must be at least the length of the longest name passed, 7 for emuslow and the
        // mappers. The subtraction is unsigned, so a smaller width would wrap round to a huge
        // count and the string's constructor would throw.
        return start + name + std::string(width - name.size(), ' ') + "  " + path + "\n";
    };
    // An entry takes a 44-byte header and its data, filled with zeros to a multiple of 4. From
    // offset 5, emu with 1 byte takes 44 + 1 + 3 = 48, so emuslow starts at 53; mapper1 with 5
    // bytes takes 52, from 197 to 249; the empty mapper2 takes 44, up to 293.
    return line("entry  offset  size  type  ", "name", "path") +
           line("    1       5     1  bin   ", "emu", "emu.bin") +
           line("    2      53     2  bin   ", "emuslow", "emuslow.bin") +
           line("    3     101     3  dat   ", "font", "font.dat") +
           line("    4     149     4  bin   ", "mapper0", "mapper0.bin") +
           line("    5     197     5  bin   ", "mapper1", "mapper1.bin") +
           line("    6     249     0  bin   ", "mapper2", "mapper2.bin") +
           line("    7     293     7  bin   ", "mapper3", "mapper3.bin") +
           line("    8     345     8  bin   ", "mapper4", "mapper4.bin");
}

// The standard fixture and one file, worked out by hand once.
TEST(OrvLsfs, ListsAnImageItsOwnWay) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_fixed_files(dir);
    write_file(dir / "intro.bin", "hello");
    // An assertion that ends the test: without an image, the checks below would only report the
    // same failure again in other words.
    ASSERT_EQ(run_program(ORV_MKFS_PATH, dir, {"out.img", "intro.bin"}).status, 0);

    run_result listed = run_program(ORV_LSFS_PATH, dir, {"out.img"});
    // intro.bin becomes entry 9, after the eight fixed ones. It starts at 397 and takes 44 + 5 + 3
    // = 52 bytes, up to 449, and the 44-byte end record brings the image to 493.
    EXPECT_EQ(listed.out, fixed_listing() + "    9     397     5  bin   intro    intro.bin\n"
                                            "9 entries, prefix 5 bytes, image 493 bytes\n");
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.status, 0);
}

// One image to build with orv-mkfs and what orv-lsfs must then say of it. The rows fill the
// members by position, so a new member belongs at the end and needs a default.
struct round_trip {
    // Shown when a case fails. googletest wants the names of one instantiation to be unique and
    // made of letters, digits and underscores.
    const char* name;
    std::string shell;
    // In the order in which they go on orv-mkfs's command line, which is also the order of the
    // entries from number 9 on.
    std::vector<std::pair<std::string, std::string>> files; // argument, contents
    std::string listing;
    const char* not_on_windows = nullptr;
};

// googletest finds this by the argument's type when it prints a parameter. Without it, a failure
// would show the struct as raw bytes.
void PrintTo(const round_trip& c, std::ostream* os) {
    *os << c.name;
}

// Longer than a header can hold: the name field has 32 bytes and the last must be zero, so 31 of
// the 40 are left in the listing. It stands above ROUND_TRIPS because objects at namespace scope
// in one file are initialized in the order of their definitions.
const std::string N40(40, 'n');
// A shell that holds the magic bytes, a whole plausible header and the end
// record's magic, as the target's own reader does.
const std::string TRICKY_SHELL = "code\x70\x41\x17\x04"s + std::string(32, 'n') + "bin\0"s +
                                 le32(8) + "more\x17\x04\x70\x41" + "code";

// The offsets in each listing follow from the shell's length and the data sizes. In the row with
// an image inside an image, the inner one is 5 + 48 + 44 = 97 bytes; its entry starts at 488 and
// takes 44 + 97 + 3 = 144, up to 632, and the outer end record makes 676. The inner end record is
// plain data there and must not end the walk.
const round_trip ROUND_TRIPS[] = {
    {"every_fill_length_and_empty_entries",
     SHELL,
     {{"f0.bin", ""},
      {"f1.bin", "a"},
      {"f2.bin", "ab"},
      {"f3.bin", "abc"},
      {"f4.bin", "abcd"},
      {"f5.bin", "abcde"}},
     fixed_listing() + "    9     397     0  bin   f0       f0.bin\n"
                       "   10     441     1  bin   f1       f1.bin\n"
                       "   11     489     2  bin   f2       f2.bin\n"
                       "   12     537     3  bin   f3       f3.bin\n"
                       "   13     585     4  bin   f4       f4.bin\n"
                       "   14     633     5  bin   f5       f5.bin\n"
                       "14 entries, prefix 5 bytes, image 729 bytes\n"},

    not_on_windows<round_trip>(
        WINDOWS_NAMES,
        {"truncated_names_and_types",
         SHELL,
         {{N40 + ".profile", "1"}, {"README", "2"}, {"file.", "3"}, {"t.abcde", "4"}},
         fixed_listing(31) + "    9     397     1  pro   nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn  "
                             "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn.pro\n"
                             "   10     445     1  ???   README                           README\n"
                             "   11     493     1        file                             file.\n"
                             "   12     541     1  abc   t                                t.abc\n"
                             "12 entries, prefix 5 bytes, image 633 bytes\n"}),

    {"prefix_holding_the_magic_bytes",
     TRICKY_SHELL,
     {{"a.bin", "first"}, {"b.bin", pattern(70000)}},
     "entry  offset   size  type  name     path\n"
     "    1      60      1  bin   emu      emu.bin\n"
     "    2     108      2  bin   emuslow  emuslow.bin\n"
     "    3     156      3  dat   font     font.dat\n"
     "    4     204      4  bin   mapper0  mapper0.bin\n"
     "    5     252      5  bin   mapper1  mapper1.bin\n"
     "    6     304      0  bin   mapper2  mapper2.bin\n"
     "    7     348      7  bin   mapper3  mapper3.bin\n"
     "    8     400      8  bin   mapper4  mapper4.bin\n"
     "    9     452      5  bin   a        a.bin\n"
     "   10     504  70000  bin   b        b.bin\n"
     "10 entries, prefix 60 bytes, image 70592 bytes\n"},

    {"duplicates_and_an_image_inside_an_image",
     "",
     {{"a.bin", "same"},
      {"a.bin", "same"},
      {"inner.img", SHELL + entry("x", "bin", "x") + END_RECORD}},
     "entry  offset  size  type  name     path\n"
     "    1       0     1  bin   emu      emu.bin\n"
     "    2      48     2  bin   emuslow  emuslow.bin\n"
     "    3      96     3  dat   font     font.dat\n"
     "    4     144     4  bin   mapper0  mapper0.bin\n"
     "    5     192     5  bin   mapper1  mapper1.bin\n"
     "    6     244     0  bin   mapper2  mapper2.bin\n"
     "    7     288     7  bin   mapper3  mapper3.bin\n"
     "    8     340     8  bin   mapper4  mapper4.bin\n"
     "    9     392     4  bin   a        a.bin\n"
     "   10     440     4  bin   a        a.1.bin\n"
     "   11     488    97  img   inner    inner.img\n"
     "11 entries, prefix 0 bytes, image 676 bytes\n"},

    // The first header's magic straddles two blocks of the search.
    {"first_header_across_a_read_block",
     pattern(65534),
     {{"a.bin", "a"}},
     "entry  offset   size  type  name     path\n"
     "    1   65534      1  bin   emu      emu.bin\n"
     "    2   65582      2  bin   emuslow  emuslow.bin\n"
     "    3   65630      3  dat   font     font.dat\n"
     "    4   65678      4  bin   mapper0  mapper0.bin\n"
     "    5   65726      5  bin   mapper1  mapper1.bin\n"
     "    6   65778      0  bin   mapper2  mapper2.bin\n"
     "    7   65822      7  bin   mapper3  mapper3.bin\n"
     "    8   65874      8  bin   mapper4  mapper4.bin\n"
     "    9   65926      1  bin   a        a.bin\n"
     "9 entries, prefix 65534 bytes, image 66018 bytes\n"},

    // Printable UTF-8 as it is; a character that reorders text escaped.
    {"names_shown_as_written",
     SHELL,
     {{"Caf\xc3\xa9.bin", "c"},
      {"\xe2\x80\xae"
       "evil.bin",
       "e"}},
     fixed_listing(16) + "    9     397     1  bin   Caf\xc3\xa9              Caf\xc3\xa9.bin\n"
                         "   10     445     1  bin   \\xe2\\x80\\xaeevil  \\xe2\\x80\\xaeevil.bin\n"
                         "10 entries, prefix 5 bytes, image 537 bytes\n"},

    // 0x1f is the last byte below the printable ones.
    not_on_windows<round_trip>(
        WINDOWS_NAMES,
        {"bytes_shown_escaped",
         SHELL,
         {{"tab\there\x1f \\.b\x1b", "esc"}},
         "entry  offset  size  type   name                  path\n"
         "    1       5     1  bin    emu                   emu.bin\n"
         "    2      53     2  bin    emuslow               emuslow.bin\n"
         "    3     101     3  dat    font                  font.dat\n"
         "    4     149     4  bin    mapper0               mapper0.bin\n"
         "    5     197     5  bin    mapper1               mapper1.bin\n"
         "    6     249     0  bin    mapper2               mapper2.bin\n"
         "    7     293     7  bin    mapper3               mapper3.bin\n"
         "    8     345     8  bin    mapper4               mapper4.bin\n"
         "    9     397     3  b\\x1b  tab\\x09here\\x1f \\x5c  tab\\x09here\\x1f \\x5c.b\\x1b\n"
         "9 entries, prefix 5 bytes, image 489 bytes\n"}),
};

// Holds no state of its own: every case makes a fresh folder, so the cases can run in any order or
// alone.
class OrvLsfsRoundTrip : public testing::TestWithParam<round_trip> {};

// Packs the row's files with orv-mkfs, compares the whole listing, then extracts every entry by
// its number and compares the bytes. The expected data is collected in packing order, which ties
// index i to entry i + 1.
TEST_P(OrvLsfsRoundTrip, ListsAndExtractsWhatOrvMkfsPacked) {
    // Comes before any file is written, since the names in a skipped row may be ones that Windows
    // can't create.
    SKIP_ON_WINDOWS(GetParam().not_on_windows);
    const round_trip& c = GetParam();
    temp_dir temp;
    const fs::path dir = temp.work();
    write_fixed_files(dir, {"shell.bin"});
    // The image begins with these bytes, and their count is the "prefix" in the last line of the
    // listing: 5 for SHELL, 60 for TRICKY_SHELL, 0 for the empty one.
    write_file(dir / "shell.bin", c.shell);
    std::vector<std::string> args = {"out.img"};
    std::vector<std::string> data;
    // The fixed components come first in an image, though they are not on the command line, so
    // their data must lead the list for the numbers to agree.
    for (const component& fixed : COMPONENTS)
        data.push_back(fixed.data);
    // A path given twice, like a.bin, is one file on disk named twice to orv-mkfs. The second
    // write replaces the first, so both pairs have to hold the same contents.
    for (const auto& [path, contents] : c.files) {
        write_file(dir / path, contents);
        args.push_back(path);
        data.push_back(contents);
    }
    ASSERT_EQ(run_program(ORV_MKFS_PATH, dir, args).status, 0);

    run_result listed = run_program(ORV_LSFS_PATH, dir, {"out.img"});
    // Compared as a whole, so that column widths, heading and summary are checked along with the
    // entries.
    EXPECT_EQ(listed.out, c.listing);
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.status, 0);

    // Covers the fixed components too, not just the row's files. Numbers are used rather than
    // paths because a number picks one entry even where two share a name.
    for (std::size_t i = 0; i < data.size(); ++i) {
        run_result extracted = run_program(ORV_LSFS_PATH, dir, {"out.img", std::to_string(i + 1)});
        // A plain comparison inside EXPECT_TRUE keeps a failure short: EXPECT_EQ would print both
        // strings, and one row's data is 70000 bytes.
        EXPECT_TRUE(extracted.out == data[i]) << "entry " << i + 1;
        EXPECT_EQ(extracted.err, "");
        EXPECT_EQ(extracted.status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OrvLsfsRoundTrip, testing::ValuesIn(ROUND_TRIPS), row_name());

// ---- bad images and bad command lines ----

// A small sound image: the 5-byte SHELL, the fixed components, entries 9 at
// A and 10 at B, the end record at END.
const std::string GOOD =
    SHELL + fixed_entries() + entry("a", "bin", "x") + entry("bb", "dat", "yyyy") + END_RECORD;
// Entry 9's header. The eight fixed entries take 8 * 44 = 352 bytes of headers and 4 + 4 + 4 + 4 +
// 8 + 0 + 8 + 8 = 40 of filled data, so with the 5-byte SHELL before them it is 5 + 392 = 397.
// Written out rather than measured, so the expected offsets don't depend on the code that builds
// GOOD.
constexpr std::size_t A = 397;
// Entry 9 holds the one byte "x": 44 of header, 1 of data and 3 of fill make 48, which puts entry
// 10 at 445.
constexpr std::size_t B = A + 48;
// Entry 10 holds "yyyy", which needs no fill: 44 + 4 = 48, which puts the end record at 493 and
// the end of the file at 537.
constexpr std::size_t END = B + 48;

// The start of every failure line that names a place in bad.img. It takes 64 bits because one case
// expects an offset past 4 GiB, which a 32-bit std::size_t would cut off.
std::string at(std::uint64_t offset) {
    return "bad.img: offset " + std::to_string(offset) + ": ";
}

// orv-lsfs -H's lines for the fixed components after the 5-byte SHELL.
const std::string FIXED_FOR_SCRIPTS = "1\t5\t1\tbin\temu\temu.bin\n"
                                      "2\t53\t2\tbin\temuslow\temuslow.bin\n"
                                      "3\t101\t3\tdat\tfont\tfont.dat\n"
                                      "4\t149\t4\tbin\tmapper0\tmapper0.bin\n"
                                      "5\t197\t5\tbin\tmapper1\tmapper1.bin\n"
                                      "6\t249\t0\tbin\tmapper2\tmapper2.bin\n"
                                      "7\t293\t7\tbin\tmapper3\tmapper3.bin\n"
                                      "8\t345\t8\tbin\tmapper4\tmapper4.bin\n";
const std::string FIXED_LINES = fixed_lines();

// Entries 9 and 10 at A and B, that is 397 and 445. Several tests read GOOD by different ways (a
// file, a pipe, a socket, odd names) and must all arrive at this same text.
const std::string GOOD_FOR_SCRIPTS =
    FIXED_FOR_SCRIPTS + "9\t397\t1\tbin\ta\ta.bin\n10\t445\t4\tdat\tbb\tbb.dat\n";

// Bytes of a header that one changed byte shows in: the magic, the size's
// second byte (its first may only move data into the fill), the name.
constexpr std::size_t MAGIC_BYTE = 0;
// The size is the four bytes from 40 to 43, lowest first, so adding 1 here adds 256: a size of 1
// becomes 257.
constexpr std::size_t SIZE_BYTE = 41;
// The first byte of the name, right after the four bytes of the magic.
constexpr std::size_t NAME_BYTE = 4;

// Takes the image by value, so GOOD itself stays as it is for the other cases. The offset is not
// checked and must lie inside the image.
std::string with_byte(std::string image, std::size_t offset, char byte) {
    image[offset] = byte;
    return image;
}

// One run of orv-lsfs and its exact result. Despite the name, a row may expect success: help,
// version and several listings end with status 0. Like round_trip it is filled by position, so the
// defaulted members stay last.
struct bad_case {
    const char* name;
    std::string image; // written to bad.img; ignored when args don't name it
    // Everything after the program's name. The run takes place in the case's own folder, so
    // bad.img is named without a path, and that is how it appears in the messages.
    std::vector<std::string> args;
    std::string out;
    std::string err;
    // The exit status; a run that a signal ends is expected as 128 plus the signal's number.
    int status;
    // How standard output is set up: as usual, or full, closed or broken for the rows about
    // failing writes.
    mode how = mode::plain;
    const char* not_on_windows = nullptr;
};

// Prints the row's name instead of its bytes, some of which are the whole image.
void PrintTo(const bad_case& c, std::ostream* os) {
    *os << c.name;
}

// Has no file name or offset of its own. A row puts those in front, because the offset, that of
// the end record, differs from case to case.
const std::string NO_CHAIN = "no entries end on an end record at the end of the file\n";
// A whole line with no offset: it is expected wherever the file's last 44 bytes don't start with
// the end record's magic, whatever comes before them.
const std::string NOT_AN_IMAGE = "bad.img: not an image: it does not end with an end record\n";

// `count` empty entries with no end record after them: every header starts a
// walk that fails at the same place, which must not cost count squared.
std::string headers_without_an_end(std::size_t count) {
    // Each header is 44 bytes with a size of 0, so the next one follows at once and a walk from
    // any of them reaches the last.
    std::string image;
    for (std::size_t i = 0; i < count; ++i)
        image += header("e", "bin", 0);
    // The "X" is what breaks the walks: it stands where the next header should start, and moves
    // the end record one byte on, to 44 * count + 1. The end record is still needed at the end of
    // the file, or the image would be refused before any search.
    return image + "X" + END_RECORD;
}

// The same with the fixed components' headers over and over: every eighth
// starts a walk that passes them all.
std::string fixed_headers_without_an_end(std::size_t count) {
    // Here the names and types are those the search looks for at the start of an image, so a walk
    // gets past the check of the eight components before it fails.
    std::string image;
    // The remainder repeats the eight in their proper order: header 8 is emu again, and so is
    // header 16.
    for (std::size_t i = 0; i < count; ++i)
        image += header(COMPONENTS[i % 8].name, COMPONENTS[i % 8].type, 0);
    // The same one-byte shift as in headers_without_an_end, so that these walks too miss the end
    // record by one byte.
    return image + "X" + END_RECORD;
}

const bad_case BAD_CASES[] = {
    // A file that doesn't end with an end record is not an image at all.
    {"empty_file", "", {"bad.img"}, "", NOT_AN_IMAGE, 1},
    {"shorter_than_an_end_record", "\x17\x04\x70\x41", {"bad.img"}, "", NOT_AN_IMAGE, 1},
    {"tar_file", "a.txt" + std::string(507, '\0') + "ustar", {"bad.img"}, "", NOT_AN_IMAGE, 1},
    {"end_record_alone", END_RECORD, {"bad.img"}, "", "bad.img: offset 0: " + NO_CHAIN, 1},
    {"truncated_in_the_end_record", GOOD.substr(0, END + 41), {"bad.img"}, "", NOT_AN_IMAGE, 1},
    {"truncated_in_the_data", GOOD.substr(0, A + 57), {"bad.img"}, "", NOT_AN_IMAGE, 1},
    {"truncated_after_the_first_header", GOOD.substr(0, A + 44), {"bad.img"}, "", NOT_AN_IMAGE, 1},
    {"end_record_missing", GOOD.substr(0, END), {"bad.img"}, "", NOT_AN_IMAGE, 1},
    {"bytes_after_the_end_record", GOOD + "x", {"bad.img"}, "", NOT_AN_IMAGE, 1},
    {"bad_magic_in_the_second_header",
     with_byte(GOOD, B, 'X'),
     {"bad.img"},
     "",
     at(B) + "entry 10: no entry header here\n",
     1},
    {"size_running_past_the_end",
     SHELL + fixed_entries() + header("a", "bin", 0xFFFFFFF0) + "x" + END_RECORD,
     {"bad.img"},
     "",
     at(std::uint64_t{A} + 44 + 0xFFFFFFF0) + "entry 10: lies past the end record at offset " +
         std::to_string(A + 45) + "\n",
     1},
    {"non_zero_fill",
     with_byte(GOOD, A + 46, '\x01'),
     {"bad.img"},
     "",
     at(A + 46) + "entry 9: non-zero fill byte\n",
     1},
    {"name_field_not_terminated",
     with_byte(GOOD, A + 35, 'n'),
     {"bad.img"},
     "",
     at(A + 35) + "entry 9: name field not terminated\n",
     1},
    {"name_field_not_zero_after_its_end",
     with_byte(GOOD, B + 10, 'z'),
     {"bad.img"},
     "",
     at(B + 10) + "entry 10: name field not zero after its end\n",
     1},
    {"type_field_not_terminated",
     with_byte(GOOD, A + 39, 't'),
     {"bad.img"},
     "",
     at(A + 39) + "entry 9: type field not terminated\n",
     1},
    {"end_record_size_not_zero",
     with_byte(GOOD, END + 40, '\x01'),
     {"bad.img"},
     "",
     at(END + 40) + "end record: non-zero byte\n",
     1},
    {"end_record_not_zero",
     with_byte(GOOD, END + 20, '\x01'),
     {"bad.img"},
     "",
     at(END + 20) + "end record: non-zero byte\n",
     1},
    // Where the check of the end record's zeros starts: just after its magic.
    {"end_record_not_zero_after_its_magic",
     with_byte(GOOD, END + 4, '\x01'),
     {"bad.img"},
     "",
     at(END + 4) + "end record: non-zero byte\n",
     1},
    not_on_windows<bad_case>(WINDOWS_DIRECTORY,
                             {"image_is_a_directory", "", {"."}, "", ".: Is a directory\n", 1}),
    // tmpfs answers a read of a folder otherwise than most file systems.
    not_on_windows<bad_case>(
        WINDOWS_DIRECTORY,
        {"image_is_a_directory_on_tmpfs", "", {"/dev/shm"}, "", "/dev/shm: Is a directory\n", 1}),
    // A path from the root is matched as -x places it, inside the folder.
    {"a_path_from_the_root_that_no_entry_unpacks_to",
     SHELL + fixed_entries() + entry("/abs/a", "txt", "a") + entry("/abs/b", "txt", "b") +
         END_RECORD,
     {"bad.img", "/etc/passwd"},
     "",
     "bad.img: no entry unpacks to /etc/passwd\n",
     1},
    {"image_missing", "", {"gone.img"}, "", "gone.img: No such file or directory\n", 1},
    // Named as GNU tools name it, not as a line that names nothing.
    {"image_named_by_an_empty_word", "", {""}, "", "'': No such file or directory\n", 1},
    {"other_named_by_an_empty_word",
     GOOD,
     {"-d", "", "bad.img"},
     "",
     "'': No such file or directory\n",
     2},
    {"entry_out_of_range",
     GOOD,
     {"bad.img", "11"},
     "",
     "bad.img: no entry 11: its entries are 1 to 10\n",
     1},
    {"entry_zero", GOOD, {"bad.img", "0"}, "", "bad.img: no entry 0: its entries are 1 to 10\n", 1},
    // Anything but digits is a path.
    {"entry_not_a_number", GOOD, {"bad.img", "2x"}, "", "bad.img: no entry unpacks to 2x\n", 1},
    {"an_entry_after_two_dashes",
     GOOD,
     {"bad.img", "--", "-1"},
     "",
     "bad.img: no entry unpacks to -1\n",
     1},
    {"entry_too_large",
     GOOD,
     {"bad.img", "99999999999999999999"},
     "",
     "99999999999999999999: not an entry number\n",
     1},
    {"listing_into_a_full_device",
     GOOD,
     {"bad.img"},
     "",
     "standard output: No space left on device\n",
     1,
     mode::stdout_full},
    {"manifest_into_a_full_device",
     GOOD,
     {"--manifest", "bad.img"},
     "",
     "standard output: No space left on device\n",
     1,
     mode::stdout_full},
    // -c's differences that can't be written are trouble, not a difference.
    {"check_into_a_full_device",
     GOOD,
     {"-c", "/dev/null", "bad.img"},
     "",
     "orv-lsfs: WARNING: 11 entries are not in the manifest\n"
     "standard output: No space left on device\n",
     2,
     mode::stdout_full},
    {"entry_into_a_full_device",
     GOOD,
     {"bad.img", "10"},
     "",
     "standard output: No space left on device\n",
     1,
     mode::stdout_full},
    {"listing_into_a_closed_output",
     GOOD,
     {"bad.img"},
     "",
     "standard output: Bad file descriptor\n",
     1,
     mode::stdout_closed},
    // After the image come patterns, not an entry number.
    {"unpacking_with_a_pattern_that_matches_nothing",
     GOOD,
     {"-x", "un", "bad.img", "1"},
     "",
     "bad.img: no entry matches 1" +
         std::string(" (a pattern here; orv-lsfs IMAGE 1 writes entry 1)\n"),
     1},
    {"listing_for_scripts_with_a_pattern_that_matches_nothing",
     GOOD,
     {"-H", "bad.img", "1"},
     "",
     "bad.img: no entry matches 1" +
         std::string(" (a pattern here; orv-lsfs IMAGE 1 writes entry 1)\n"),
     1},
    // A pattern where an entry's path goes points to the forms that take
    // patterns.
    {"a_pattern_as_an_entrys_path",
     GOOD,
     {"bad.img", "b*"},
     "",
     "bad.img: no entry unpacks to b*; -l, -H and -x take patterns\n",
     1},
    // -xf, as a tar user writes it, unpacks into f, and says so.
    {"a_one_letter_folder_in_a_cluster",
     GOOD,
     {"-xf", "bad.img"},
     FIXED_LINES + "a.bin a bin\nbb.dat bb dat\n",
     "orv-lsfs: -xf unpacked into the folder f; -x takes the folder, and the image needs no "
     "option\n",
     0},
    {"version", GOOD, {"--version"}, "orv-lsfs " ORV_VERSION "\n", "", 0},
    // No heading and no summary; a tab or newline in a name escaped.
    // Windows holds no tab or newline in a file's name: the paths differ.
    not_on_windows<bad_case>(WINDOWS_NAMES,
                             {"listing_for_scripts",
                              SHELL + fixed_entries() + entry("a\tb", "bin", "x") +
                                  entry("c\nd", "", "yyyy") + END_RECORD,
                              {"-H", "bad.img"},
                              FIXED_FOR_SCRIPTS + "9\t397\t1\tbin\ta\\x09b\ta\\x09b.bin\n"
                                                  "10\t445\t4\t\tc\\x0ad\tc\\x0ad.\n",
                              "",
                              0}),
    // Several entries, in the order given; every one found first.
    {"entries_in_the_order_given", GOOD, {"bad.img", "2", "bb.dat", "1"}, "esyyyye", "", 0},
    {"entries_of_which_some_are_missing",
     GOOD,
     {"bad.img", "1", "12", "nope", "2"},
     "",
     "bad.img: no entry 12: its entries are 1 to 10\nbad.img: no entry unpacks to nope\n",
     1},
    // As GNU tools take them: options after the operands, -- ending them.
    {"options_after_the_image", GOOD, {"bad.img", "-H"}, GOOD_FOR_SCRIPTS, "", 0},
    {"a_listing_of_some_entries",
     GOOD,
     {"-l", "bad.img", "*.dat", "--exclude=font*"},
     "entry  offset  size  type  name     path\n"
     "   10     445     4  dat   bb       bb.dat\n"
     "1 of 10 entries, prefix 5 bytes, image 537 bytes\n",
     "",
     0},
    {"a_listing_with_excludes_alone",
     GOOD,
     {"-l", "--exclude=*.bin", "bad.img"},
     "entry  offset  size  type  name     path\n"
     "    3     101     3  dat   font     font.dat\n"
     "   10     445     4  dat   bb       bb.dat\n"
     "2 of 10 entries, prefix 5 bytes, image 537 bytes\n",
     "",
     0},
    {"a_listing_for_scripts_with_excludes",
     GOOD,
     {"-H", "bad.img", "--exclude", "*.bin"},
     "3\t101\t3\tdat\tfont\tfont.dat\n10\t445\t4\tdat\tbb\tbb.dat\n",
     "",
     0},
    // As getopt_long takes them: a long option by a prefix that names it
    // alone, short ones in one word, a short one's value attached.
    {"a_long_option_by_its_prefix",
     GOOD,
     {"-H", "bad.img", "--exc=*.bin", "--excl", "font*"},
     "10\t445\t4\tdat\tbb\tbb.dat\n",
     "",
     0},
    {"short_options_in_one_word",
     GOOD,
     {"-lH", "bad.img", "*.dat"},
     "3\t101\t3\tdat\tfont\tfont.dat\n10\t445\t4\tdat\tbb\tbb.dat\n",
     "",
     0},
    {"a_short_options_value_attached",
     GOOD,
     {"-vxun", "bad.img", "a.*", "--over"},
     "a.bin a bin\n",
     "",
     0},
};

// Also called straight from tests whose image is not in a table. It uses EXPECT throughout, so one
// run reports every part that differs: output, error line and status.
void expect_bad(const bad_case& c) {
    temp_dir temp;
    const fs::path dir = temp.work();
    // Written even for rows that never name it, such as --help or gone.img, which keeps the rows
    // free of a special case.
    write_file(dir / "bad.img", c.image);
    run_result result = run_program(ORV_LSFS_PATH, dir, c.args, c.how);
    // Prints just what the program wrote; the expected text is in the row, which the case's name
    // leads to.
    EXPECT_TRUE(result.out == c.out) << result.out;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
}

// Shared by five instantiations: Cases, ByPath, Renamed, Retyped and CutShort. Their prefixes must
// differ, since googletest forms the full test name from prefix, class and row name.
class OrvLsfsBad : public testing::TestWithParam<bad_case> {};

TEST_P(OrvLsfsBad, Run) {
    // Tested here and not in expect_bad, because a skip has to return from the test's own body to
    // end it.
    SKIP_ON_WINDOWS(GetParam().not_on_windows);
    expect_bad(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, OrvLsfsBad, testing::ValuesIn(BAD_CASES), row_name());

// A mistake on the command line, as GNU tools say one: a line that names
// it on standard error, where to read more, nothing on standard output,
// status 2, -d or not.
bad_case mistake(const char* name, std::vector<std::string> args, const std::string& says) {
    return {name,
            GOOD,
            std::move(args),
            "",
            "orv-lsfs: " + says + "\nTry 'orv-lsfs --help' for more information.\n",
            2};
}

const bad_case MISTAKES[] = {
    mistake("nothing", {}, "no image given (- reads standard input)"),
    // Other tools' letters point to this one's own ways.
    mistake("tars_list", {"-t", "bad.img"},
            "unknown option -t; to list an image: orv-lsfs IMAGE, or -l IMAGE PATTERN..."),
    mistake("tars_file", {"-x", "un", "-f", "bad.img"},
            "unknown option -f; the image needs no option: orv-lsfs -x FOLDER IMAGE"),
    mistake("tars_folder", {"-C", "un", "bad.img"},
            "unknown option -C; -x FOLDER names the folder to unpack into"),
    mistake("an_unknown_option", {"-y", "bad.img"}, "unknown option -y"),
    mistake("an_unknown_option_after_the_image", {"bad.img", "-q"}, "unknown option -q"),
    // Options go anywhere: -1 is one that orv-lsfs does not take.
    mistake("a_negative_entry", {"bad.img", "-1"}, "unknown option -1"),
    mistake("an_unknown_long_option", {"--frobnicate", "bad.img"}, "unknown option --frobnicate"),
    mistake("an_unknown_option_in_a_word", {"-lz", "bad.img"}, "unknown option -z"),
    mistake("an_ambiguous_prefix", {"--ver"}, "--ver is ambiguous: --verbose or --version"),
    mistake("a_value_for_an_option_that_takes_none", {"--help=all"}, "--help takes no value"),
    mistake("help_and_more", {"--version", "--help"}, "--help goes alone"),
    mistake("version_and_an_image", {"--version", "bad.img"}, "--version goes alone"),
    mistake("unpacking_without_a_folder", {"-x"}, "-x needs a folder and an image"),
    mistake("unpacking_without_an_image", {"-x", "un"}, "-x needs a folder and an image"),
    mistake("comparing_without_an_image", {"-d", "f"},
            "-d needs a folder or an image to compare with, and an image"),
    mistake("unpacking_twice", {"-x", "a", "-x", "b", "bad.img"}, "-x is given twice"),
    mistake("comparing_twice", {"-d", "a", "-d", "b", "bad.img"}, "-d is given twice"),
    mistake("unpacking_and_comparing", {"-x", "a", "-d", "b", "bad.img"}, "-x and -d go apart"),
    mistake("unpacking_for_scripts", {"-x", "un", "-H", "bad.img"}, "-x goes without -H"),
    mistake("comparing_a_listing", {"-l", "-d", "f", "bad.img"}, "-d goes without -l"),
    mistake("overwrite_without_unpacking", {"--overwrite", "bad.img"}, "--overwrite goes with -x"),
    mistake("verbose_without_unpacking", {"-l", "bad.img", "--verb"}, "--verbose goes with -x"),
    mistake("an_exclude_with_entries", {"bad.img", "1", "--exclude=x"},
            "--exclude goes with -l, -H, -x, -d, --manifest or -c"),
    mistake("an_exclude_without_its_pattern", {"-l", "bad.img", "--exclude"},
            "--exclude needs a pattern"),
    mistake("standard_input_twice", {"-d", "-", "-"},
            "-d reads standard input (-) for one image only"),
};

INSTANTIATE_TEST_SUITE_P(Mistakes, OrvLsfsBad, testing::ValuesIn(MISTAKES), row_name());

// ---- a size budget ----

// GOOD's last two lines in a listing, and what is said where it is over a
// budget of 536 bytes: the overrun, then its five largest entries (of two
// as large, the first in the image first).
const std::string GOOD_LAST_LINES = "    9     397     1  bin   a        a.bin\n"
                                    "   10     445     4  dat   bb       bb.dat\n";
const std::string GOOD_LARGEST = "  8  mapper4.bin\n  7  mapper3.bin\n  5  mapper1.bin\n"
                                 "  4  mapper0.bin\n  4  bb.dat\n";
const std::string OVER_BY_ONE =
    "bad.img: 537 bytes, 1 over the budget of 536 (536)\n" + GOOD_LARGEST;
// An entry of 1025 bytes, shown by -h as 1.1K; the image is 1513 bytes.
const std::string WITH_A_KIB =
    SHELL + fixed_entries() + entry("big", "bin", pattern(1025)) + END_RECORD;

const bad_case BUDGET_CASES[] = {
    {"a_budget_exactly_met",
     GOOD,
     {"-l", "--max-size=537", "bad.img"},
     fixed_listing() + GOOD_LAST_LINES +
         "10 entries, prefix 5 bytes, image 537 of 537 bytes (100.0%), 0 free\n",
     "",
     0},
    {"one_byte_over", GOOD, {"--max-size=536", "bad.img"}, "", OVER_BY_ONE, 1},
    {"a_budget_in_kibibytes",
     GOOD,
     {"bad.img", "--max-size", "1K"},
     fixed_listing() + GOOD_LAST_LINES +
         "10 entries, prefix 5 bytes, image 537 of 1024 bytes (52.4%), 487 free\n",
     "",
     0},
    {"a_budget_of_nothing",
     GOOD,
     {"--max-size=0", "bad.img"},
     "",
     "bad.img: 537 bytes, 537 over the budget of 0 (0)\n" + GOOD_LARGEST,
     1},
    {"the_budgets_size_people_read",
     GOOD,
     {"--max-size=1KB", "bad.img", "bb.dat", "-l"},
     "entry  offset  size  type  name     path\n"
     "   10     445     4  dat   bb       bb.dat\n"
     "1 of 10 entries, prefix 5 bytes, image 537 of 1000 bytes (53.7%), 463 free\n",
     "",
     0},
    // Before anything goes out, whatever the command.
    {"over_in_a_listing_for_scripts",
     GOOD,
     {"-H", "--max-size=536", "bad.img"},
     "",
     OVER_BY_ONE,
     1},
    {"over_with_an_entry", GOOD, {"bad.img", "9", "--max-size=536"}, "", OVER_BY_ONE, 1},
    {"over_in_a_compare", GOOD, {"-d", "bad.img", "--max-size=536", "bad.img"}, "", OVER_BY_ONE, 2},
    {"over_from_a_pipe",
     GOOD,
     {"--max-size=536", "bad.img"},
     "",
     OVER_BY_ONE,
     1,
     mode::image_to_pipe},
    {"within_from_a_pipe",
     GOOD,
     {"-H", "--max-size=537", "bad.img"},
     GOOD_FOR_SCRIPTS,
     "",
     0,
     mode::image_to_pipe},
    // -h: the size column and the summary as ls -lh shows them.
    {"sizes_people_read",
     WITH_A_KIB,
     {"-h", "bad.img"},
     fixed_listing() + "    9     397  1.1K  bin   big      big.bin\n"
                       "9 entries, prefix 5, image 1.5K\n",
     "",
     0},
    {"sizes_people_read_within_a_budget",
     WITH_A_KIB,
     {"-lh", "--max-size=2K", "bad.img"},
     fixed_listing() + "    9     397  1.1K  bin   big      big.bin\n"
                       "9 entries, prefix 5, image 1.5K of 2.0K (73.9%), 535 free\n",
     "",
     0},
    {"for_scripts_sizes_stay_in_bytes",
     WITH_A_KIB,
     {"-H", "--max-size=2K", "bad.img", "big.bin"},
     "9\t397\t1025\tbin\tbig\tbig.bin\n",
     "",
     0},
    mistake("a_size_with_a_bad_suffix", {"--max-size=1Q", "bad.img"},
            "--max-size '1Q' is no size: a count of bytes, or with K, M, G or T for powers of "
            "1024 (KiB, MiB ... too), KB, MB, GB or TB for powers of 1000"),
    mistake("an_empty_size", {"--max-size=", "bad.img"},
            "--max-size '' is no size: a count of bytes, or with K, M, G or T for powers of "
            "1024 (KiB, MiB ... too), KB, MB, GB or TB for powers of 1000"),
    mistake("a_size_past_two_to_the_64", {"--max-size=18446744073709551616", "bad.img"},
            "--max-size '18446744073709551616' is past the largest size, 18446744073709551615 "
            "bytes"),
    mistake("a_size_without_its_value", {"bad.img", "--max-size"}, "--max-size needs a size"),
    // A listing's options make a listing, whose patterns follow the image.
    {"human_sizes_list",
     GOOD,
     {"-h", "bad.img", "9"},
     "entry  offset  size  type  name     path\n0 of 10 entries, prefix 5, image 537\n",
     "bad.img: no entry matches 9 (a pattern here; orv-lsfs IMAGE 9 writes entry 9)\n",
     1},
    mistake("human_sizes_for_scripts", {"-H", "--human", "bad.img"},
            "-H goes without --human-readable"),
    mistake("human_sizes_in_an_unpack", {"-x", "un", "-h", "bad.img"}, "-x goes without -h"),
};

INSTANTIATE_TEST_SUITE_P(Budget, OrvLsfsBad, testing::ValuesIn(BUDGET_CASES), row_name());

// An image over its budget is never unpacked: no folder, no file.
TEST(OrvLsfsBudget, AnImageOverItIsNeverUnpacked) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "bad.img", GOOD);
    run_result unpacked =
        run_program(ORV_LSFS_PATH, dir, {"-x", "un", "--max-size=536", "bad.img"});
    EXPECT_EQ(unpacked.out, "");
    EXPECT_EQ(unpacked.err, OVER_BY_ONE);
    EXPECT_EQ(unpacked.status, 1);
    EXPECT_FALSE(fs::exists(dir / "un"));
    ASSERT_EQ(run_program(ORV_LSFS_PATH, dir, {"-x", "un", "--max-size=537", "bad.img"}).status, 0);
    EXPECT_TRUE(fs::exists(dir / "un" / "rebuild.sh"));
}

// --help and --version on standard output, status 0; --help's text is
// checked where it is shown, in the README's transcript.
TEST(OrvLsfs, HelpAndVersionGoToStandardOutput) {
    temp_dir temp;
    for (const char* asked : {"--help", "--he", "--version"}) {
        run_result result = run_program(ORV_LSFS_PATH, temp.work(), {asked});
        EXPECT_NE(result.out, "") << asked;
        EXPECT_EQ(result.err, "") << asked;
        EXPECT_EQ(result.status, 0) << asked;
    }
}

// An entry by the path orv-lsfs -x would write it to: the same plan, so
// that the two never disagree.
const std::string BY_PATH =
    SHELL + fixed_entries() + entry("levels/one", "dat", "one") + entry("x", "bin", "first") +
    entry("x", "bin", "second") + entry("shell", "bin", "not the shell") +
    entry("e//f", "txt", "doubled") + entry("123", "???", "digits") + END_RECORD;

const bad_case BY_PATH_CASES[] = {
    {"a_path_in_a_folder", BY_PATH, {"bad.img", "levels/one.dat"}, "one", "", 0},
    {"a_fixed_component", BY_PATH, {"bad.img", "emu.bin"}, "e", "", 0},
    {"a_numbered_path", BY_PATH, {"bad.img", "x.1.bin"}, "second", "", 0},
    {"the_shells_name_is_no_entry",
     BY_PATH,
     {"bad.img", "shell.bin"},
     "",
     "bad.img: no entry unpacks to shell.bin; -x writes shell.1.bin\n",
     1},
    {"an_entry_kept_from_the_shells_name",
     BY_PATH,
     {"bad.img", "shell.1.bin"},
     "not the shell",
     "",
     0},
    {"a_name_two_entries_share",
     BY_PATH,
     {"bad.img", "x.bin"},
     "",
     "bad.img: x.bin is the name of entries 10 and 11; give one's number\n",
     1},
    {"no_such_path",
     BY_PATH,
     {"bad.img", "levels/two.dat"},
     "",
     "bad.img: no entry unpacks to levels/two.dat\n",
     1},
    {"digits_stay_a_number", BY_PATH, {"bad.img", "11"}, "second", "", 0},
    // A file packed as emu.bin shares the fixed component's name.
    {"a_name_shared_with_a_fixed_component",
     SHELL + fixed_entries() + entry("emu", "bin", "shadow") + END_RECORD,
     {"bad.img", "emu.bin"},
     "",
     "bad.img: emu.bin is the name of entries 1 and 9; give one's number\n",
     1},
    {"the_later_one_numbered",
     SHELL + fixed_entries() + entry("emu", "bin", "shadow") + END_RECORD,
     {"bad.img", "emu.1.bin"},
     "shadow",
     "",
     0},
    // -x writes e//f.txt to e/f.txt; ./ names what follows, as in tar.
    {"a_doubled_separator_as_unpacked", BY_PATH, {"bad.img", "e/f.txt"}, "doubled", "", 0},
    {"a_doubled_separator_as_packed", BY_PATH, {"bad.img", "./e//f.txt"}, "doubled", "", 0},
    {"digits_after_dot_slash", BY_PATH, {"bad.img", "./123"}, "digits", "", 0},
    {"a_path_through_its_parent",
     BY_PATH,
     {"bad.img", "../123"},
     "",
     "bad.img: no entry unpacks to ../123\n",
     1},
    // A path that names none, but one close to it: the line says which.
    {"a_path_in_another_case",
     BY_PATH,
     {"bad.img", "E/f.txt"},
     "",
     "bad.img: no entry unpacks to E/f.txt; -x writes e/f.txt\n",
     1},
    {"a_path_of_another_type",
     BY_PATH,
     {"bad.img", "levels/one.bin"},
     "",
     "bad.img: no entry unpacks to levels/one.bin; -x writes levels/one.dat\n",
     1},
    // Entries named from the root or through .. are written inside the
    // folder: such a path names none of them.
    {"a_path_from_the_root",
     SHELL + fixed_entries() + entry("/etc/passwd", "???", "root") + END_RECORD,
     {"bad.img", "/etc/passwd"},
     "",
     "bad.img: no entry unpacks to /etc/passwd\n",
     1},
    {"a_path_through_the_parent_that_an_entry_has",
     SHELL + fixed_entries() + entry("../x", "txt", "up") + END_RECORD,
     {"bad.img", "../x.txt"},
     "",
     "bad.img: no entry unpacks to ../x.txt\n",
     1},
};

// Runs through the same test as BAD_CASES. "Bad" fits only some of these rows: those with status 0
// expect the entry's data on standard output and no message.
INSTANTIATE_TEST_SUITE_P(ByPath, OrvLsfsBad, testing::ValuesIn(BY_PATH_CASES), row_name());

// Where each header of GOOD starts.
const std::size_t GOOD_HEADERS[] = {5, 53, 101, 149, 197, 249, 293, 345, A, B};

// A fixed component changed at each of the eight places, by `change` (its
// header's name and type): the image is damaged, and the line says which
// entry is wrong. Each row is named by `names`.
template <typename how>
std::vector<bad_case> changed_components(const char* const (&names)[8], how change) {
    // Returned by value and copied by testing::ValuesIn, so the cases outlive this call.
    std::vector<bad_case> cases;
    // i is the component to change and j the one being written, so each image has exactly one
    // component that differs from the fixed set.
    for (std::size_t i = 0; i < 8; ++i) {
        std::string image = SHELL;
        for (std::size_t j = 0; j < 8; ++j) {
            // Copies, so that `change` can alter them without touching the shared COMPONENTS
            // table.
            std::string name = COMPONENTS[j].name, type = COMPONENTS[j].type;
            if (j == i)
                change(name, type);
            // Name and type sit in fields of fixed width and the data stays the same, so a change
            // moves nothing. That is why the unchanged GOOD_HEADERS give the right offset for
            // every image made here.
            image += entry(name, type, COMPONENTS[j].data);
        }
        // The rest of the image is sound, with one more entry and a proper end record, so the
        // changed component is the one thing left to complain about.
        image += entry("a", "bin", "x") + END_RECORD;
        // COMPONENTS counts from 0 and the message from 1. For i = 2 the line reads "offset 101:
        // entry 3: not the fixed component font.dat": it names the path that belongs there, not
        // the one found.
        cases.push_back({names[i],
                         image,
                         {"bad.img"},
                         "",
                         at(GOOD_HEADERS[i]) + "entry " + std::to_string(i + 1) +
                             ": not the fixed component " + COMPONENTS[i].path + "\n",
                         1});
    }
    return cases;
}

// In the order of COMPONENTS, as changed_components pairs them by index. The array must have eight
// names, which its parameter type makes the compiler check.
const char* const RENAMED[] = {"emu_renamed",     "emuslow_renamed", "font_renamed",
                               "mapper0_renamed", "mapper1_renamed", "mapper2_renamed",
                               "mapper3_renamed", "mapper4_renamed"};
const char* const RETYPED[] = {"emu",     "emuslow", "font",    "mapper0",
                               "mapper1", "mapper2", "mapper3", "mapper4"};

// "other" is the name of none of the eight components, so the row fails for each of them. The type
// is left alone, which shows that the name by itself is enough to be refused.
INSTANTIATE_TEST_SUITE_P(Renamed, OrvLsfsBad,
                         testing::ValuesIn(changed_components(
                             RENAMED, [](std::string& name, std::string&) { name = "other"; })),
                         row_name());

// The counterpart with the name kept and the type changed: a right name with a wrong type must be
// refused too.
INSTANTIATE_TEST_SUITE_P(Retyped, OrvLsfsBad,
                         testing::ValuesIn(changed_components(RETYPED,
                                                              [](std::string&, std::string& type) {
                                                                  // Font is the one fixed component of type dat, so it
                                                                  // turns into bin and the other seven into dat. A
                                                                  // single replacement type would leave some component
                                                                  // unchanged, and its row would then expect a failure
                                                                  // that doesn't come.
                                                                  type =
                                                                      type == "bin" ? "dat" : "bin";
                                                              })),
                         row_name());

// An image that ends after the first k fixed components: the line names
// the one that the end record stands in place of.
std::vector<bad_case> images_cut_after_components() {
    // Seven names for the cuts after 1 to 7 components, looked up as NAMES[k - 1].
    static const char* const NAMES[] = {"after_emu",     "after_emuslow", "after_font",
                                        "after_mapper0", "after_mapper1", "after_mapper2",
                                        "after_mapper3"};
    std::vector<bad_case> cases;
    // Stops below 8, because an image with all eight components has everything it needs before the
    // end record. It starts at 1, so there is always a first component for the search to find.
    for (std::size_t k = 1; k < 8; ++k) {
        std::string image = SHELL;
        for (std::size_t j = 0; j < k; ++j)
            image += entry(COMPONENTS[j].name, COMPONENTS[j].type, COMPONENTS[j].data);
        // END_RECORD is joined on in the expression and not appended to `image`, so image.size()
        // is still the end record's own offset. For k = 1 that is 5 + 48 = 53, and the line names
        // entry 2 and emuslow.bin, which is COMPONENTS[1].
        cases.push_back({NAMES[k - 1],
                         image + END_RECORD,
                         {"bad.img"},
                         "",
                         at(image.size()) + "entry " + std::to_string(k + 1) +
                             ": the end record stands where the fixed component " +
                             COMPONENTS[k].path + " belongs\n",
                         1});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(CutShort, OrvLsfsBad, testing::ValuesIn(images_cut_after_components()),
                         row_name());

// One byte changed in any header, where the format lets it show: the
// magic, the second byte of the size, a fixed component's name. Listing,
// extracting and unpacking each refuse the image with one line, and write
// nothing. A later header that still walks to the end record must not be
// taken for the first.
TEST(OrvLsfsDamage, EveryChangedHeaderIsRefused) {
    temp_dir temp;
    const fs::path dir = temp.work();
    // Listing, extracting and unpacking. Entry 10 is asked for because it is the last: finding it
    // takes a walk over every header before it.
    const std::vector<std::vector<std::string>> commands = {
        {"bad.img"}, {"bad.img", "10"}, {"-x", "un", "bad.img"}};
    for (std::size_t i = 0; i < std::size(GOOD_HEADERS); ++i) {
        std::vector<std::size_t> bytes = {MAGIC_BYTE, SIZE_BYTE};
        // A changed name in entry 9 or 10 gives a sound image with another name in it, so this
        // byte is tried just for the eight fixed components. In all that is 8 * 3 + 2 * 2 = 28
        // changed images.
        if (i < 8)
            bytes.push_back(NAME_BYTE);
        for (std::size_t byte : bytes) {
            // Flipping the lowest bit always changes the byte, whatever it held: the "e" of emu
            // becomes "d", and a 0 in the size's second byte becomes 1, which adds 256. The cast
            // is there because ^ gives an int.
            write_file(dir / "bad.img",
                       with_byte(GOOD, GOOD_HEADERS[i] + byte,
                                 static_cast<char>(GOOD[GOOD_HEADERS[i] + byte] ^ 1)));
            for (const auto& args : commands) {
                run_result result = run_program(ORV_LSFS_PATH, dir, args);
                // Names the header, the byte and the command's first word, since these loops make
                // 84 runs inside one test.
                const std::string where = "header " + std::to_string(i + 1) + " byte " +
                                          std::to_string(byte) + ", " + args[0];
                EXPECT_EQ(result.out, "") << where;
                // The first 16 characters of at(0) are "bad.img: offset ", without the number.
                // Which offset is reported depends on the byte changed, so just this start is
                // required. rfind with position 0 looks at the beginning of the string alone.
                EXPECT_EQ(result.err.rfind(at(0).substr(0, 16), 0), 0u) << where << result.err;
                EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << where;
                EXPECT_EQ(result.status, 1) << where;
                // The folder must not even be created, which means that the image is checked to
                // its end before -x makes anything.
                EXPECT_FALSE(fs::exists(dir / "un")) << where;
            }
        }
    }
}

// The issue's own case: a size byte of entry 1 sends the walk from emu astray.
TEST(OrvLsfsDamage, SaysWhereTheWalkFromTheFirstFixedHeaderBreaks) {
    // Entry 1's size goes from 1 to 257, so the walk steps 44 + 257 + 3 = 304 bytes from 5 and
    // lands at 309. That is inside mapper3's header, which starts at 293, and no magic is there.
    // The message counts the place as entry 2 although entry 1 holds the changed byte.
    expect_bad({"entry_1_size",
                with_byte(GOOD, 5 + SIZE_BYTE, '\x01'),
                {"bad.img", "9"},
                "",
                at(5 + 44 + 257 + 3) + "entry 2: no entry header here\n",
                1});
}

// Reads an image put together by the harness rather than by orv-mkfs, so a mistake that both
// programs shared would show here.
TEST(OrvLsfsSound, ListsAndExtractsAHandMadeImage) {
    temp_dir temp;
    write_file(temp.work() / "good.img", GOOD);
    run_result listed = run_program(ORV_LSFS_PATH, temp.work(), {"good.img"});
    EXPECT_EQ(listed.out, fixed_listing() + "    9     397     1  bin   a        a.bin\n"
                                            "   10     445     4  dat   bb       bb.dat\n"
                                            "10 entries, prefix 5 bytes, image 537 bytes\n");
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.status, 0);
    // The data of entries 9 and 10, found by n - 9 below.
    const char* data[] = {"x", "yyyy"};
    for (int n = 9; n <= 10; ++n) {
        run_result extracted =
            run_program(ORV_LSFS_PATH, temp.work(), {"good.img", std::to_string(n)});
        EXPECT_EQ(extracted.out, data[n - 9]);
        EXPECT_EQ(extracted.err, "");
        EXPECT_EQ(extracted.status, 0);
    }
}

// Seven-digit offsets and sizes widen their columns.
TEST(OrvLsfsSound, ColumnsGrowPastAMegabyte) {
    temp_dir temp;
    // The big entry takes 44 + 1100000 bytes with no fill, so the next starts at 397 + 1100044 =
    // 1100441. That one takes 48 and the end record 44, which makes 1100533.
    const std::string image = SHELL + fixed_entries() + entry("big", "bin", pattern(1100000)) +
                              entry("a", "txt", "x") + END_RECORD;
    write_file(temp.work() / "big.img", image);
    run_result listed = run_program(ORV_LSFS_PATH, temp.work(), {"big.img"});
    EXPECT_EQ(listed.out, "entry   offset     size  type  name     path\n"
                          "    1        5        1  bin   emu      emu.bin\n"
                          "    2       53        2  bin   emuslow  emuslow.bin\n"
                          "    3      101        3  dat   font     font.dat\n"
                          "    4      149        4  bin   mapper0  mapper0.bin\n"
                          "    5      197        5  bin   mapper1  mapper1.bin\n"
                          "    6      249        0  bin   mapper2  mapper2.bin\n"
                          "    7      293        7  bin   mapper3  mapper3.bin\n"
                          "    8      345        8  bin   mapper4  mapper4.bin\n"
                          "    9      397  1100000  bin   big      big.bin\n"
                          "   10  1100441        1  txt   a        a.txt\n"
                          "10 entries, prefix 5 bytes, image 1100533 bytes\n");
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.status, 0);
}

// An entry after one of 4 GiB less a byte (sparse): its header and data lie
// past 4 GiB, which a 32-bit build must reach too.
TEST(OrvLsfsSound, ListsAndExtractsAnEntryPastFourGiB) {
    temp_dir temp;
    const fs::path path = temp.work() / "big.img";
    // 2^32 - 1, the largest size that the header's four bytes can hold.
    constexpr std::uint64_t BIG = 4294967295;
    // 397 + 44 + 4294967295 bytes, and 1 of fill to reach a multiple of 4: 4294967737. BIG is a
    // 64-bit value, so the sum is made in 64 bits and doesn't wrap round.
    const std::uint64_t after = A + 44 + BIG + 1;
    // Just the big entry's header is written; its data comes from the gap that the seek below
    // leaves.
    write_file(path, SHELL + fixed_entries() + header("big", "bin", BIG));
    {
        // Opened for reading as well as writing, because a stream opened with ios::out alone would
        // empty the file first. The braces close it, and so flush the tail, before orv-lsfs reads
        // the image.
        std::fstream image(path, std::ios::in | std::ios::out | std::ios::binary);
        // Moves far past the end. The write that follows extends the file, and the gap reads as
        // zeros, which also gives the one fill byte its required value.
        image.seekp(static_cast<std::streamoff>(after));
        const std::string tail = entry("after", "bin", "after") + END_RECORD;
        image.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        ASSERT_TRUE(image.good());
    }
    // The listing for scripts has no padded columns, so the long offset and size can be compared
    // without working out widths.
    run_result listed = run_program(ORV_LSFS_PATH, temp.work(), {"-H", "big.img"});
    EXPECT_EQ(listed.out, FIXED_FOR_SCRIPTS + "9\t397\t4294967295\tbin\tbig\tbig.bin\n10\t" +
                              std::to_string(after) + "\t5\tbin\tafter\tafter.bin\n");
    EXPECT_EQ(listed.status, 0);
    run_result extracted = run_program(ORV_LSFS_PATH, temp.work(), {"big.img", "10"});
    EXPECT_EQ(extracted.out, "after");
    EXPECT_EQ(extracted.status, 0);
}

// `--` ends the options: an image called like one can be listed.
TEST(OrvLsfsSound, ListsAnImageNamedLikeAnOptionAfterTwoDashes) {
    temp_dir temp;
    // Without the two dashes this name would be taken as the option to unpack.
    write_file(temp.work() / "-x", GOOD);
    run_result listed = run_program(ORV_LSFS_PATH, temp.work(), {"-H", "--", "-x"});
    EXPECT_EQ(listed.out, GOOD_FOR_SCRIPTS);
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.status, 0);
}

// An image from a pipe is read once into a temporary file in TMPDIR, of
// which nothing is left: it lists, extracts and unpacks as the file does.
TEST(OrvLsfsSound, AnImageFromAPipeReadsAsTheFileDoes) {
    SKIP_ON_WINDOWS("the pipe is made by sh");
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "good.img", GOOD);
    fs::create_directory(dir / "tmp");
    const struct {
        std::vector<std::string> args; // after the image, or around it
        std::string out;
    } rows[] = {
        {{"-H", "/dev/stdin"}, GOOD_FOR_SCRIPTS},
        {{"/dev/stdin", "10"}, "yyyy"},
        {{"/dev/stdin", "bb.dat"}, "yyyy"},
        {{"/dev/stdin", "10", "a.bin"}, "yyyyx"},
        {{"-l", "/dev/stdin", "a.*"},
         "entry  offset  size  type  name     path\n"
         "    9     397     1  bin   a        a.bin\n"
         "1 of 10 entries, prefix 5 bytes, image 537 bytes\n"},
        {{"-x", "un", "/dev/stdin"}, FIXED_LINES + "a.bin a bin\nbb.dat bb dat\n"},
        {{"-v", "-x", "again", "/dev/stdin"}, FIXED_LINES + "a.bin a bin\nbb.dat bb dat\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[0]);
        std::string command = "cat good.img | TMPDIR=tmp exec \"$0\"";
        for (const std::string& arg : row.args)
            command += " " + arg;
        run_result result = run_program("/bin/sh", dir, {"-c", command, ORV_LSFS_PATH});
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the temporary file was left";
    }
    EXPECT_EQ(read_file(dir / "un" / "bb.dat"), "yyyy");
    EXPECT_EQ(read_file(dir / "un" / "shell.bin"), SHELL);
    run_result nowhere = run_program(
        "/bin/sh", dir, {"-c", "cat good.img | TMPDIR=gone exec \"$0\" /dev/stdin", ORV_LSFS_PATH});
    EXPECT_EQ(nowhere.out, "");
    EXPECT_EQ(nowhere.err, "gone: the temporary folder (TMPDIR): No such file or directory\n");
    EXPECT_EQ(nowhere.status, 1);
}

#ifndef _WIN32
// Standard input from a socket, as an inetd-style service gives it: Linux
// can't open /dev/stdin there, and descriptor 0 itself is read.
TEST(OrvLsfsSound, AnImageFromASocketOnStandardInputReadsAsTheFileDoes) {
    SKIP_ON_WINDOWS(WINE_STANDARD_HANDLES);
    temp_dir temp;
    const fs::path dir = temp.work();
    fs::create_directories(dir);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const std::string out = (dir / "out").string(), err = (dir / "err").string();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pair[1], 0);
        close(pair[0]);
        close(pair[1]);
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        execl(ORV_LSFS_PATH, "orv-lsfs", "-H", "/dev/stdin", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pair[1]);
    // The image fits in the socket's buffer: no wait for the reader.
    ASSERT_EQ(write(pair[0], GOOD.data(), GOOD.size()), static_cast<ssize_t>(GOOD.size()));
    close(pair[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(read_file(out), GOOD_FOR_SCRIPTS);
    EXPECT_EQ(read_file(err), "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

// Entries of 64 KiB and more go out inside the kernel, after what the
// stream holds and before what follows, into a file, a pipe, a full device.
TEST(OrvLsfsSound, LargeEntriesGoOutWholeAndInOrder) {
    temp_dir temp;
    const fs::path dir = temp.work();
    // Well above 64 KiB for one entry and 5 bytes for the other, so that a single run uses both
    // ways of writing.
    const std::string big = pattern(300000), small = "small";
    write_file(dir / "big.img", SHELL + fixed_entries() + entry("big", "bin", big) +
                                    entry("small", "txt", small) + END_RECORD);
    // Small and large take turns, the last one named by number. If the stream weren't flushed
    // before a large entry goes out, "small" would appear after it and the comparison below would
    // fail.
    const std::vector<std::string> args = {"big.img", "small.txt", "big.bin", "small.txt", "9"};
    // Once with standard output as usual and once into a pipe, with the same bytes expected from
    // both.
    for (mode how : {mode::plain, mode::stdout_to_pipe}) {
        run_result out = run_program(ORV_LSFS_PATH, dir, args, how);
        EXPECT_TRUE(out.out == small + big + small + big) << out.out.size() << " bytes";
        EXPECT_EQ(out.err, "");
        EXPECT_EQ(out.status, 0);
    }
    // The failure must be noticed on the path for large entries too; the rows in BAD_CASES with a
    // full device write a listing and a 4-byte entry.
    run_result full = run_program(ORV_LSFS_PATH, dir, {"big.img", "9"}, mode::stdout_full);
    EXPECT_EQ(full.err, "standard output: No space left on device\n");
    EXPECT_EQ(full.status, 1);
}

// Standard output into the image read, appended or over its first bytes:
// refused before a byte goes out, for every command that writes there,
// and the image stays as it was.
TEST(OrvLsfsSound, StandardOutputIntoTheImageIsRefused) {
    SKIP_ON_WINDOWS("the redirections are made by sh");
    const struct {
        const char* command; // run by sh, with $0 the tool
        const char* named;   // the image, as the line names it
        int status;
    } rows[] = {
        {"\"$0\" bad.img >> bad.img", "bad.img", 1},
        {"\"$0\" -H bad.img 1<> bad.img", "bad.img", 1},
        {"\"$0\" -l bad.img 'a*' >> bad.img", "bad.img", 1},
        {"\"$0\" bad.img 10 >> bad.img", "bad.img", 1},
        {"\"$0\" bad.img a.bin 1<> bad.img", "bad.img", 1},
        {"\"$0\" -x d bad.img >> bad.img", "bad.img", 1},
        {"\"$0\" /dev/stdin < bad.img >> bad.img", "/dev/stdin", 1},
        {"\"$0\" - 10 < bad.img >> bad.img", "-", 1},
        {"\"$0\" -d bad.img other.img >> bad.img", "bad.img", 2},
        {"\"$0\" -d other.img bad.img 1<> bad.img", "bad.img", 2},
        {"\"$0\" -d - other.img < bad.img >> bad.img", "-", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        temp_dir temp;
        const fs::path dir = temp.work();
        write_file(dir / "bad.img", GOOD);
        write_file(dir / "other.img", GOOD);
        run_result result = run_program("/bin/sh", dir, {"-c", row.command, ORV_LSFS_PATH});
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  std::string(row.named) + ": image is the same file as standard output\n");
        EXPECT_EQ(result.status, row.status);
        EXPECT_TRUE(read_file(dir / "bad.img") == GOOD);
        EXPECT_FALSE(fs::exists(dir / "d"));
    }
}

// `-` is standard input, from a pipe or a file, as tar, cat and cmp take
// it, on every system; a file called `-` is ./-.
TEST(OrvLsfsSound, ADashIsStandardInput) {
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "-", GOOD);
    write_file(dir / "other.img", GOOD.substr(0, GOOD.size() - 1) + "x");
    const struct {
        const char* command; // run by sh, $0 the tool
        std::string out;
        int status;
    } rows[] = {
        {"cat ./- | \"$0\" -H -", GOOD_FOR_SCRIPTS, 0},
        {"cat ./- | \"$0\" - 10", "yyyy", 0},
        {"cat ./- | \"$0\" -x un -", FIXED_LINES + "a.bin a bin\nbb.dat bb dat\n", 0},
        {"\"$0\" - bb.dat < ./-", "yyyy", 0},
        {"cat ./- | \"$0\" -d - ./-", "", 0},
        {"cat ./- | \"$0\" -d ./- -", "", 0},
        {"\"$0\" ./- 9", "x", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        run_result result = run_program("/bin/sh", dir, {"-c", row.command, ORV_LSFS_PATH});
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, row.status);
    }
    EXPECT_EQ(read_file(dir / "un" / "bb.dat"), "yyyy");
}

// As `ls | head` does: SIGPIPE, at its default in the child, ends it quietly.
TEST(OrvLsfsSound, EndsQuietlyIntoAClosedPipe) {
    SKIP_ON_WINDOWS("Windows has no SIGPIPE");
    // The empty string stands for no entry number, which gives a listing; "10" extracts an entry.
    // Both ways of writing must end alike.
    for (const char* number : {"", "10"}) {
        std::vector<std::string> args = {"bad.img"};
        if (*number != '\0')
            args.push_back(number);
        // The expected error text is empty: a message such as "Broken pipe" would fail the case,
        // and so would an ordinary exit with status 1.
        expect_bad({"into_a_closed_pipe", GOOD, args, "", "", 128 + SIGPIPE, mode::stdout_broken});
    }
}

// A first header across the edge of the search's first block, or just
// inside it, is found as anywhere else.
TEST(OrvLsfsSound, ShellsThatEndNearTheFirstBlocksEdge) {
    temp_dir temp;
    const fs::path dir = temp.work();
    for (std::size_t shell : {65531, 65532, 65533, 65534, 65535, 65536, 65537}) {
        write_file(dir / "big.img", pattern(shell) + fixed_entries() + END_RECORD);
        run_result listed = run_program(ORV_LSFS_PATH, dir, {"-H", "big.img"});
        EXPECT_EQ(listed.out.substr(0, listed.out.find('\n')),
                  "1\t" + std::to_string(shell) + "\t1\tbin\temu\temu.bin")
            << shell;
        EXPECT_EQ(listed.err, "") << shell;
        EXPECT_EQ(listed.status, 0) << shell;
    }
}

// -x's lines are progress, as orv-mkfs's are: a reader that has gone stops
// none of the unpack, and is said at the end.
TEST(OrvLsfsSound, AnUnpackIntoAClosedPipeFinishesThenSaysSo) {
    SKIP_ON_WINDOWS("Windows has no SIGPIPE");
    temp_dir temp;
    const fs::path dir = temp.work();
    write_file(dir / "bad.img", GOOD);
    run_result unpacked =
        run_program(ORV_LSFS_PATH, dir, {"-x", "un", "bad.img"}, mode::stdout_broken);
    EXPECT_EQ(unpacked.err, "standard output: Broken pipe\n");
    EXPECT_EQ(unpacked.status, 1);
    EXPECT_EQ(read_file(dir / "un" / "bb.dat"), "yyyy");
    EXPECT_EQ(read_file(dir / "un" / "rebuild.sh").compare(0, 10, "#!/bin/sh\n"), 0);
}

// Made here rather than in the table: the images run to megabytes.
TEST(OrvLsfsSearch, ManyFailingHeadersTakeLinearTime) {
    // 100000 headers of 44 bytes reach 4400000, where the "X" is, so the end record is at 4400001,
    // the offset in the message. No time limit is set here: a search that cost the square of the
    // count would show as a test that hardly ends.
    expect_bad({"many_failing_headers",
                headers_without_an_end(100000),
                {"bad.img"},
                "",
                "bad.img: offset 4400001: " + NO_CHAIN,
                1});
}

TEST(OrvLsfsSearch, ManyWalksPastTheFixedComponentsTakeLinearTime) {
    // The walk from the first header passes all 100000 and expects number 100001 at 4400000, one
    // byte before the end record. As the eight components were found in place, the message tells
    // where that walk broke instead of saying that no entries were found.
    expect_bad({"many_fixed_headers",
                fixed_headers_without_an_end(100000),
                {"bad.img"},
                "",
                "bad.img: offset 4400000: entry 100001: runs into the end record at offset "
                "4400001\n",
                1});
}

TEST(OrvLsfsSearch, RefusesToRememberWithoutBoundPastTheFixedComponents) {
    // With three times as many headers as the case above, the search gives up instead of storing
    // more. The limit itself isn't written here: these cases hold as long as it lets 100000
    // through and stops 300000.
    expect_bad({"too_many_fixed_headers",
                fixed_headers_without_an_end(300000),
                {"bad.img"},
                "",
                "bad.img: offset 0: too many entry headers to search\n",
                1});
}

TEST(OrvLsfsSearch, RefusesToRememberWithoutBound) {
    // The same refusal for headers that never match the fixed components, so the bound has to hold
    // on both ways through the search.
    expect_bad({"too_many_failing_headers",
                headers_without_an_end(300000),
                {"bad.img"},
                "",
                "bad.img: offset 0: too many entry headers to search\n",
                1});
}

} // namespace
