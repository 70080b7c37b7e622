/*
 * Tables of input and expected output pin down three text helpers: escape_text, parse_size and
 * human_size. The escaping tests hand their rows to one shared loop, while the size tests each
 * walk a table of their own. Checks inside the loops are mostly EXPECT, so one bad row is reported
 * with its input and the rest still run. The last test takes its expected values from the du
 * program on the machine, through files it makes in a temporary folder.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

// The input is a std::string because one row holds a NUL byte, which would end a C string early.
// The expected side can be a plain pointer, as a NUL is spelled there as the four characters \x00.
struct shown_row {
    std::string text;
    const char* shown;
};

void expect_rows(const std::vector<shown_row>& rows) {
    for (const auto& row : rows)
        EXPECT_EQ(escape_text(row.text), row.shown) << "text \"" << row.text << '"';
}

TEST(EscapeText, ShowsPrintableTextAsItIs) {
    expect_rows({
        {"emu", "emu"},
        {"sub/intro bin~", "sub/intro bin~"},
        {"Caf\xc3\xa9.bin", "Caf\xc3\xa9.bin"}, // U+00E9
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},       // U+00A0, the first past C1
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"\xf0\x9f\x8e\xae", "\xf0\x9f\x8e\xae"}, // U+1F3AE
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"}, // U+10FFFF, the last
        {"", ""},
    });
}

// The backslash is escaped too, so that output stays unambiguous: text that really holds the four
// characters \x1b shows as \x5cx1b, not as an escape byte would.
TEST(EscapeText, EscapesWhatCouldDriveATerminal) {
    expect_rows({
        {"back\\slash", "back\\x5cslash"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"tab\there\n", "tab\\x09here\\x0a"},
        {"nul\0byte"s, "nul\\x00byte"},
        {"\x1f \x7e\x7f", "\\x1f ~\\x7f"},
        {"\xc2\x80\xc2\x9b", "\\xc2\\x80\\xc2\\x9b"}, // C1 controls, CSI among them
        {"\xc2\x9f", "\\xc2\\x9f"},
    });
}

TEST(EscapeText, EscapesCharactersThatReorderOrHideText) {
    // The first row's literal is split before the b, because a hex escape takes in every hex digit
    // that follows and \x8bb would not fit a char.
    expect_rows({
        {"a\xe2\x80\x8b"
         "b",
         "a\\xe2\\x80\\x8bb"},               // U+200B
        {"\xe2\x80\x8f", "\\xe2\\x80\\x8f"}, // U+200F
        {"\xe2\x80\x90", "\xe2\x80\x90"},    // U+2010, a hyphen, shown
        {"\xe2\x80\xa8\xe2\x80\xa9", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
        {"\xe2\x80\xaa\xe2\x80\xae", "\\xe2\\x80\\xaa\\xe2\\x80\\xae"},
        {"\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
        {"\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
        {"\xe2\x81\xa5", "\xe2\x81\xa5"},            // U+2065, just before
        {"\xef\xbb\xbfname", "\\xef\\xbb\\xbfname"}, // U+FEFF
    });
}

TEST(EscapeText, EscapesBrokenUtf8ByteByByte) {
    // In the last row e2 needs two continuation bytes but gets only 82, so both are escaped;
    // reading resumes at c3, which with a9 forms a whole character and is shown.
    expect_rows({
        {"\x80x", "\\x80x"},                          // a stray continuation byte
        {"caf\xc3", "caf\\xc3"},                      // cut short at the end
        {"\xc3(", "\\xc3("},                          // cut short by ASCII
        {"\xc0\xaf", "\\xc0\\xaf"},                   // overlong '/'
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},          // overlong, three bytes
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // past U+10FFFF
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xe2\x82\xc3\xa9", "\\xe2\\x82\xc3\xa9"}, // broken, then whole
    });
}

// ---- sizes ----

TEST(ParseSize, ReadsTheFormsGnuToolsTake) {
    // The bounds meet at 64 bits: 15E is 15 * 2^60 and fits, while 16E is 2^64, one more than
    // UINT64_MAX.
    const struct {
        const char* text;
        int error;
        std::uint64_t bytes;
    } rows[] = {
        {"0", 0, 0},
        {"1", 0, 1},
        {"1K", 0, 1024},
        {"1k", 0, 1024},
        {"1KiB", 0, 1024},
        {"1KB", 0, 1000},
        {"1M", 0, 1048576},
        {"1MB", 0, 1000000},
        {"4G", 0, std::uint64_t{4} << 30},
        {"3T", 0, std::uint64_t{3} << 40},
        {"15E", 0, std::uint64_t{15} << 60},
        {"007", 0, 7},
        {"18446744073709551615", 0, UINT64_MAX},
        {"18446744073709551616", ERANGE, 0},
        {"16E", ERANGE, 0},
        {"99999999999999999999K", ERANGE, 0},
        {"", EINVAL, 0},
        {"K", EINVAL, 0},
        {"1Q", EINVAL, 0},
        {"1Ki", EINVAL, 0},
        {"1KIB", EINVAL, 0},
        {"1 K", EINVAL, 0},
        {"-1", EINVAL, 0},
        {"1.5M", EINVAL, 0},
    };
    for (const auto& row : rows) {
        std::uint64_t bytes = 0;
        EXPECT_EQ(parse_size(row.text, bytes), row.error) << '"' << row.text << '"';
        // The bytes of a failing row are only filler, so the value left behind after an error is
        // not checked.
        if (row.error == 0) {
            EXPECT_EQ(bytes, row.bytes) << '"' << row.text << '"';
        }
    }
}

TEST(HumanSize, RoundsUpAsDuDoes) {
    // Rounding can change the form as well: 10239 / 1024 is 9.999, which becomes 10 and loses its
    // decimal, and 1048575 is 1023.999K, which becomes 1024K and so moves up to 1.0M.
    const struct {
        std::uint64_t bytes;
        const char* shown;
    } rows[] = {
        {0, "0"},
        {1023, "1023"},
        {1024, "1.0K"},
        {1025, "1.1K"},
        {10239, "10K"},
        {10240, "10K"},
        {10241, "11K"},
        {1048575, "1.0M"},
        {(std::uint64_t{1} << 30) - 1, "1.0G"},
        {std::uint64_t{23} << 20, "23M"},
        {UINT64_MAX, "16E"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(human_size(row.bytes), row.shown) << row.bytes;
}

// The same sizes as GNU du -h shows files of them, sparse ones.
TEST(HumanSize, AgreesWithDu) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("orv-du-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (std::uint64_t size :
         {std::uint64_t{0}, std::uint64_t{1023}, std::uint64_t{1024}, std::uint64_t{1025},
          std::uint64_t{10239}, std::uint64_t{10240}, (std::uint64_t{1} << 30) - 1}) {
        const fs::path file = dir / std::to_string(size);
        {
            // resize_file needs a file that exists, so an empty one is made first.
            std::FILE* made = std::fopen(file.c_str(), "w");
            ASSERT_NE(made, nullptr);
            std::fclose(made);
        }
        fs::resize_file(file, size);
        // Without --apparent-size du would count the disk blocks in use, which for a file with no
        // data written says nothing of its length.
        const std::string command = "du -h --apparent-size '" + file.string() + "'";
        std::FILE* du = popen(command.c_str(), "r");
        ASSERT_NE(du, nullptr);
        char line[256] = {};
        // The outcome is kept and asserted only after pclose, since a failed ASSERT returns at
        // once and would leave the pipe open.
        const bool read = std::fgets(line, sizeof line, du) != nullptr;
        EXPECT_EQ(pclose(du), 0);
        ASSERT_TRUE(read) << command;
        const std::string said(line);
        // du prints the size, a tab and then the path, so what precedes the first tab is the size
        // alone.
        EXPECT_EQ(human_size(size), said.substr(0, said.find('\t'))) << size;
    }
    fs::remove_all(dir);
}

} // namespace
