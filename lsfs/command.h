// orv-lsfs's command line, read as GNU tools read theirs: options anywhere,
// `--` ending them, clusters of short options and a short option's value
// attached (-lH, -xout), long options by any prefix that names one alone
// (--over, --exc=PATTERN), and `-` for standard input.
#pragma once

#include "lsfs/listing.h"
#include "lsfs/manifest.h"
#include "unpack/unpack.h"

#include <string>
#include <vector>

// Every form of the command line and what each does: --help's text.
extern const char HELP[];

// An image operand that names standard input.
constexpr const char* STANDARD_INPUT = "-";

struct lsfs_command {
    enum { help, version, listing, entry, unpack, compare, manifest, check } what = listing;
    listing_options output = {};        // how the lines are written
    const char* folder = nullptr;       // -x
    const char* compare_with = nullptr; // -d
    const char* image = nullptr;
    const char* max_size = nullptr; // --max-size, as given
    check_options checking = {};    // -c
    // A cluster whose value is the one letter after it (-xf): the run says
    // where it went, as a tar user means another thing by it.
    const char* one_letter_value = nullptr;
    // After the image: the entries to write, or the patterns that choose
    // what is listed, unpacked or compared.
    std::vector<const char*> rest = {};
    unpack_options unpacking = {}; // its patterns are `rest`'s, for -l and -d too
};

// The command, or false with `mistake` saying what is wrong, in a line of
// its own (without the program's name).
bool read_command(int argc, char* argv[], lsfs_command& command, std::string& mistake);
