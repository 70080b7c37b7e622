// Shell patterns against unpacked paths.
#include "unpack/select.h"

#include <gtest/gtest.h>

namespace {

// Shell patterns, as tar's --wildcards takes them: `*` matches '/' too.
TEST(Select, PatternsMatchAsTheShellsDoAcrossFolders) {
    // An escaped '-' is a plain member, so `[a\-z]` rejects b, while in `[a-\c]` the range still
    // runs from a to c and takes b. A set that is never closed stands for its own bytes.
    const struct {
        // As a C++ literal, two backslashes make one: "[\\\\]" is the four bytes `[\\]`, a set of
        // one backslash.
        const char* pattern;
        const char* path;
        // True only where the pattern covers the whole path: `?.bin` rejects "xy.bin", as `?`
        // takes one byte.
        bool matches;
    } rows[] = {
        {"*.dat", "levels/one.dat", true},
        {"levels/*", "levels/one.dat", true},
        {"levels/*", "level/one.dat", false},
        {"*", "a/b/c", true},
        {"*", "", true},
        {"", "", true},
        {"x", "", false},
        {"?.bin", "x.bin", true},
        {"?.bin", "xy.bin", false},
        {"a?b", "a/b", true},
        {"[a-c]x", "ax", true},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "cx", true},
        {"[a-c]x", "dx", false},
        {"[a-]", "-", true},
        {"[a-]", "b", false},
        {"[!a-c]x", "bx", false},
        {"[^a]x", "bx", true},
        {"[]]", "]", true},
        // Inside a set, '\' takes the next byte as it is, as sh takes it.
        {"[\\]]", "]", true},
        {"[\\]]", "\\", false},
        {"[!\\]]", "]", false},
        {"[a\\-z]", "-", true},
        {"[a\\-z]", "z", true},
        {"[a\\-z]", "b", false},
        {"[a\\-z]", "]", false},
        {"[\\\\]", "\\", true},
        {"[a-\\c]", "b", true},
        {"[x", "[x", true},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"\\*", "*x", false},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},
        {"*one*", "levels/one.dat", true},
    };
    // A failed row doesn't stop the rest; the message tells which row it was.
    for (const auto& row : rows)
        EXPECT_EQ(pattern_matches(row.pattern, row.path), row.matches)
            << row.pattern << " " << row.path;
}

} // namespace
