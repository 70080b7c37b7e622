// The build sequence of orv-mkfs: what goes into every image, in which order,
// and how a command-line argument becomes an entry's name and type.
#pragma once

#include <string>
#include <string_view>

// The type of an argument without a '.'.
constexpr std::string_view NO_TYPE = "???";

struct argument_parts {
    std::string name;
    std::string type;
};

// The name is the text before the first '.', the type the text after the
// last one ("???" when there is no '.'); nothing else is changed.
argument_parts split_argument(std::string_view argument);

// argv[1] is the image, argv[2...] the inputs. Returns the exit status; a
// failure ends the process. Standard output is left to the caller to finish.
int run_build(int argc, char* argv[]);
