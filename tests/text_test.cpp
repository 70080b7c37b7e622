#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeText, ShowsOnlyPrintableAsciiAsItIs) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        const char* shown;
    } rows[] = {
        {"emu", "emu"},
        {"sub/intro bin~", "sub/intro bin~"},
        {"back\\slash", "back\\x5cslash"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"tab\there\n", "tab\\x09here\\x0a"},
        {"nul\0byte"s, "nul\\x00byte"},
        {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"\x1f \x7e", "\\x1f ~"},
        {"", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(escape_text(row.text), row.shown);
}

} // namespace
