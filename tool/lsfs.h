// orv-lsfs: lists, checks and extracts what an image holds.
#pragma once

#include <string>
#include <string_view>

// Shows printable ASCII as it is and every other byte, and the backslash,
// as \xNN, so that what an image holds can't drive a terminal.
std::string escape_text(std::string_view text);

// argv[1] is the image, argv[2] an optional entry number. Returns the exit
// status.
int run_lsfs(int argc, char* argv[]);
