/*
 * Checks that split_argument cuts at the first and last dot of the whole text, giving slashes no
 * meaning of their own.
 */
#include "tool/build.h"

#include <gtest/gtest.h>

namespace {

TEST(SplitArgument, NameBeforeFirstDotTypeAfterLast) {
    const struct {
        const char* argument;
        const char* name;
        const char* type;
    } rows[] = {
        {"intro.bin", "intro", "bin"},
        {"a.b.c", "a", "c"},
        {"sub/intro.bin", "sub/intro", "bin"},
        {"./intro.bin", "", "bin"},
        {".profile", "", "profile"},
        {"file.", "file", ""},
        {"old.d/file", "old", "d/file"},
        {"README", "README", "???"},
        {"", "", "???"},
        {".", "", ""},
        {"..", "", ""},
        {"Mixed.Case.BIN", "Mixed", "BIN"},
        {"-v", "-v", "???"},
        {"/abs/path/x.tar.gz", "/abs/path/x", "gz"},
        {"back\\slash.b\\n", "back\\slash", "b\\n"},
    };
    for (const auto& row : rows) {
        argument_parts parts = split_argument(row.argument);
        EXPECT_EQ(parts.name, row.name) << "argument \"" << row.argument << '"';
        EXPECT_EQ(parts.type, row.type) << "argument \"" << row.argument << '"';
    }
}

// A header holds 31 bytes of name and 3 of type; the split applies neither limit, so 5000 and 8
// come back uncut.
TEST(SplitArgument, KeepsLongTextWhole) {
    const std::string long_name(5000, 'n');
    argument_parts parts = split_argument(long_name + ".typetype");
    EXPECT_EQ(parts.name, long_name);
    EXPECT_EQ(parts.type, "typetype");
}

} // namespace
