// The build sequence of orv-mkfs: what goes into every image, in which order,
// and how a command-line argument becomes an entry's name and type.
#pragma once

#include "image/reader.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct builtin_component {
    const char* host_path;
    const char* name;
    const char* type;
};

constexpr std::size_t BUILTIN_COMPONENT_COUNT = 8;

// Read from the working directory and written, in this order, into every image.
extern const builtin_component builtin_components[BUILTIN_COMPONENT_COUNT];

// The components' names and types, which every image orv-mkfs makes starts
// with: what the reader looks for.
std::vector<leading_entry> builtin_leading_entries();

constexpr const char* SHELL_FILE = "shell.bin";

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
