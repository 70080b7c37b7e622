// Where unpacked entries go, in process, under the rules of every system:
// each row places its entries in order in one plan.
#include "harness.h"
#include "unpack/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Expected placements are held as data, and one parameterized test runs them. Each row starts a
// new plan, reserves the folders of all its entries, then places the entries in order and compares
// path, argument and change flags. The plan carries state from entry to entry, so a row's expected
// paths depend on the entries listed before. The plain tests at the end check the argument's exact
// text, long runs of one name and the splitting of paths.
struct placed_entry {
    std::string name;
    std::string type;
    std::string path;
    // Independent of `changed`: "/RE" with an empty name drops its dot yet still gives back its
    // entry, while "rebuild.sh/x" is flattened with no flag set and does not.
    bool gives_back;
    // Which of absolute, dots, renamed and respelled: "a", "d", "r", "s".
    const char* changed;
};

struct plan_row {
    const char* name;
    path_rules rules;
    std::vector<placed_entry> entries;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `plan_row`; without it a failure would print the row's raw bytes.
void PrintTo(const plan_row& row, std::ostream* os) {
    *os << row.name;
}

const path_rules POSIX{};
// Case folding is the one rule turned on, so upper.bin meets UPPER.BIN and becomes upper.1.bin.
const path_rules MACOS{false, true, false};
const path_rules WINDOWS{true, true, true};

// The paths shell.bin and rebuild.sh count as taken from the start, so the first entry that asks
// for one already gets number 1, as in shell.1.bin.
const plan_row PLAN_ROWS[] = {
    {"names_as_orv_mkfs_splits_them",
     POSIX,
     {{"intro", "bin", "intro.bin", true, ""},
      {"README", "???", "README", true, ""},
      {"file", "", "file.", true, ""},
      {"sub/intro", "bin", "sub/intro.bin", true, ""},
      {"a//b", "bin", "a//b.bin", true, ""},
      {"sub/", "bin", "sub/.bin", true, ""},
      {"x", "y/z", "x.y/z", true, ""}}},
    {"the_same_path_twice_is_numbered",
     POSIX,
     {{"x", "bin", "x.bin", true, ""},
      {"x", "bin", "x.1.bin", true, ""},
      {"x", "bin", "x.2.bin", true, ""},
      {"README", "???", "README", true, ""},
      {"README", "???", "README.1.???", true, ""},
      {"shell", "bin", "shell.1.bin", true, ""},
      {"rebuild", "sh", "rebuild.1.sh", true, ""},
      {"", "", ".1.", true, ""},
      {"", "", ".2.", true, ""},
      {"", "???", ".1.???", true, ""},
      {"sub/", "???", "sub/.1.???", true, ""}}},
    // The file comes first, but the folder was asked for by a later entry.
    {"a_file_keeps_out_of_a_folder_of_the_same_path",
     POSIX,
     {{"sub", "???", "sub.1.???", true, ""}, {"sub/x", "bin", "sub/x.bin", true, ""}}},
    {"folders_taken_by_files_make_a_flat_name",
     POSIX,
     {{"rebuild.sh/x", "bin", "rebuild.sh_x.bin", false, ""},
      {"shell.bin/x", "bin", "shell.bin_x.bin", false, ""}}},
    {"nothing_leaves_the_folder",
     POSIX,
     {{"/home/me/x", "bin", "home/me/x.bin", false, "a"},
      {"//x", "???", "x", false, "a"},
      {"../x", "bin", "x.bin", false, "d"},
      {"a/../../b", "???", "a/b", false, "d"},
      {"./c", "???", "c", false, "d"},
      {"", "/RE", "RE", true, "d"},
      {"..", "???", "...1.???", false, ""},
      {"y/..", "???", "y/...1.???", false, ""},
      {"/", "???", ".1.???", false, "a"}}},
    {"a_folding_file_system_tells_case_apart_by_number",
     MACOS,
     {{"UPPER", "BIN", "UPPER.BIN", true, ""},
      {"upper", "bin", "upper.1.bin", true, ""},
      {"SUB/a", "bin", "SUB/a.bin", true, ""},
      // The folder made for SUB/a holds it; no path to it gives back sub/b.
      {"sub/b", "bin", "SUB/b.bin", false, "s"},
      {"sub/a", "bin", "SUB/a.1.bin", false, "s"},
      {"SUB/deeper/c", "bin", "SUB/deeper/c.bin", true, ""},
      {"sub/DEEPER/d", "bin", "SUB/deeper/d.bin", false, "s"},
      {"Shell", "bin", "Shell.1.bin", true, ""}}},
    {"windows_names",
     WINDOWS,
     {{"CON", "bin", "_CON.bin", false, "r"},
      {"lpt1", "", "_lpt1._", false, "r"},
      {"COM10", "bin", "COM10.bin", true, ""},
      {"ab:c", "txt", "ab_c.txt", false, "r"},
      {"a:b", "txt", "b.txt", false, "a"},
      {"what?", "txt", "what_.txt", false, "r"},
      {"file", "", "file._", false, "r"},
      {"blank ", "???", "blank _", false, "r"},
      {"x", "???", "x", true, ""},
      {"x", "???", "x.1.___", false, "r"},
      {"C:/x", "bin", "x.bin", false, "a"},
      {"\\\\server\\share", "bin", "server/share.bin", false, "a"},
      {"sub\\y", "bin", "sub\\y.bin", true, ""},
      {"SUB/z", "bin", "sub/z.bin", false, "s"}}},
};

// Instantiated below as Rows/Plan, so the plain TEST(Plan, ...) cases form a suite of their own
// and use no fixture.
class Plan : public testing::TestWithParam<plan_row> {};

TEST_P(Plan, PlacesEachEntryInOrder) {
    const plan_row& row = GetParam();
    path_plan plan = start_plan(row.rules);
    for (const placed_entry& entry : row.entries)
        reserve_folders(plan, entry.name, entry.type);
    for (const placed_entry& entry : row.entries) {
        // Every entry fails at the same source lines, so the trace tells which one it was.
        SCOPED_TRACE(entry.name + " " + entry.type);
        placement where = place_entry(plan, entry.name, entry.type);
        EXPECT_EQ(where.path, entry.path);
        // An empty argument means that no path gives back the entry.
        EXPECT_EQ(!where.argument.empty(), entry.gives_back);
        // Letters are joined in the fixed order a, d, r, s; a row expecting several must list them
        // in that order.
        std::string changed = std::string(where.absolute ? "a" : "") + (where.dots ? "d" : "") +
                              (where.renamed ? "r" : "") + (where.respelled ? "s" : "");
        EXPECT_EQ(changed, entry.changed);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Plan, testing::ValuesIn(PLAN_ROWS), row_name());

// The script names a file by a path that gives back its entry, which need
// not be the path it is written at.
TEST(Plan, TheScriptsArgumentGivesBackTheEntry) {
    const struct {
        std::string name, type, path, argument;
    } rows[] = {
        {"intro", "bin", "intro.bin", "intro.bin"},
        {"", "/RE", "RE", "./RE"},
        {"a//b", "bin", "a//b.bin", "a//b.bin"},
        {"../x", "bin", "x.bin", ""},
        {"/y", "bin", "y.bin", ""},
    };
    // One plan serves all rows and no folders are reserved, so a new row must not repeat an
    // earlier path or it will be numbered.
    path_plan plan = start_plan(POSIX);
    for (const auto& row : rows) {
        placement where = place_entry(plan, row.name, row.type);
        EXPECT_EQ(where.path, row.path);
        EXPECT_EQ(where.argument, row.argument);
    }
}

TEST(Plan, ManyEntriesOfOneNameEachTakeTheNextNumber) {
    path_plan plan = start_plan(POSIX);
    // The numbers run from x.1.bin to x.19999.bin. Trying each number from 1 again for every entry
    // would cost about 200 million attempts.
    for (int i = 0; i < 20000; ++i) {
        placement where = place_entry(plan, "x", "bin");
        // ASSERT ends the test at the first wrong path, where EXPECT could report thousands.
        ASSERT_EQ(where.path, i == 0 ? "x.bin" : "x." + std::to_string(i) + ".bin");
    }
}

TEST(Plan, PathPartsAreWhatTheSystemResolves) {
    // The empty part between the two slashes is dropped, although a placed path keeps both
    // slashes.
    EXPECT_EQ(path_parts("a//b.bin", POSIX), (std::vector<std::string>{"a", "b.bin"}));
    EXPECT_EQ(path_parts("sub\\y.bin", POSIX), (std::vector<std::string>{"sub\\y.bin"}));
    // The same split explains the last Windows row: "sub\y" makes the folder sub, so "SUB/z" is
    // respelled to sub/z.bin.
    EXPECT_EQ(path_parts("sub\\y.bin", WINDOWS), (std::vector<std::string>{"sub", "y.bin"}));
}

} // namespace
