// rebuild.sh's text: each name quoted for sh, and what a script already in
// a folder says it packs.
#include "unpack/script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Script, ShellQuotingKeepsEveryByte) {
    EXPECT_EQ(shell_quoted("it's $x `y`\n"), "'it'\\''s $x `y`\n'");
    EXPECT_EQ(shell_quoted(""), "''");
}

// The files a script of this tool's names, lines added in its form too;
// one edited otherwise, its head included, may name any file; anyone
// else's names none.
TEST(Script, ReadsWhatAScriptPacks) {
    const std::string head = script_head();
    const struct {
        std::string text;
        script_reading reading;
        std::vector<std::string> files;
    } rows[] = {
        {head + "    'a.txt' \\\n    'it'\\''s \"q\".txt' \\\n",
         script_reading::files,
         {"a.txt", "it's \"q\".txt"}},
        {head + "    'new\nline.txt' \\\n", script_reading::files, {"new\nline.txt"}},
        {head, script_reading::files, {}},
        {head + "    'a.txt' \\\necho done\n", script_reading::edited, {"a.txt"}},
        {head + "    a.txt \\\n", script_reading::edited, {}},
        {head + "    'a.txt' \\", script_reading::edited, {}},
        {"#!/bin/sh\necho mine\n", script_reading::not_ours, {}},
        {"#!/bin/sh\necho \"$out\" \\\n", script_reading::edited, {}},
        // Whatever its first lines, a script that still reads as a list.
        {head.substr(1), script_reading::edited, {}},
        {"#!/bin/sh\nexec /usr/local/bin/orv-mkfs \"$out\" \\\n    'a.txt' \\\n",
         script_reading::edited,
         {}},
        {"#!/bin/sh\nexec mkfs \\\n    'a.txt' \\\n", script_reading::edited, {}},
        {"#!/bin/sh\nexec mkfs \\\n    a.txt \\\n", script_reading::not_ours, {}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> files;
        EXPECT_EQ(read_script(row.text, files), row.reading) << row.text;
        if (row.reading == script_reading::files) {
            EXPECT_EQ(files, row.files) << row.text;
        }
    }
}

} // namespace
