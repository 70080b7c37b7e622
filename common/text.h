// Text from outside (file names, names and types from an image) on its way
// to a terminal.
#pragma once

#include <string>
#include <string_view>

// Shows printable ASCII as it is and every other byte, and the backslash,
// as \xNN, so that the text can't drive a terminal.
std::string escape_text(std::string_view text);
