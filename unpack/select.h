// Which entries a command takes: shell patterns against the path that -x
// writes each entry to, --exclude, and the patterns that matched nothing.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Whether `path` matches the shell pattern: `*` any text, `/` too, `?` any
// one byte, `[...]` one of a set (`[!...]` or `[^...]` one not in it), `\`
// the byte after it as it is.
bool pattern_matches(std::string_view pattern, std::string_view path);

// --max-size: the most bytes the image may hold, where one is given.
struct size_budget {
    bool given = false;
    std::uint64_t most = 0;
};

// Which entries a command takes, by the path -x writes each to, how -x
// writes them, and the budget every command checks the image against.
struct unpack_options {
    std::vector<std::string_view> patterns; // none: every entry
    std::vector<std::string_view> excludes; // --exclude: left out, whatever matches
    bool overwrite = false;                 // --overwrite: files already there replaced
    // -v, as tar takes it: the line for each file written, which -x prints
    // with or without it, as orv-mkfs does.
    bool verbose = false;
    size_budget budget = {};
};

// The entries chosen so far, and which patterns matched any path.
struct selection {
    const unpack_options& options;
    std::vector<bool> matched;
};

selection start_selection(const unpack_options& options);
// Whether every entry is taken: no pattern, no --exclude. The shell, and
// what the whole image holds, count only then.
bool takes_every_entry(const unpack_options& options);
// Whether the entry -x writes to `path` is taken.
bool is_chosen(selection& chosen, std::string_view path);
// A line for each pattern that matched nothing, as tar has; 1 if any did.
int report_unmatched(const char* image_path, const selection& chosen);
