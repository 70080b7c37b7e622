#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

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

} // namespace
