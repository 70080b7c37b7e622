#include "unpack/select.h"

#include "common/fail.h"

#include <string>

namespace {

// One member byte of a set at `at`, a '\\' taking the byte after it as it
// is, as sh takes it; moves `at` past it.
unsigned char set_byte(std::string_view pattern, std::size_t& at) {
    if (pattern[at] == '\\' && at + 1 < pattern.size())
        ++at;
    return static_cast<unsigned char>(pattern[at++]);
}

// Whether byte `c` is in the set that opens at `at` (a '['); returns the
// set's length, or 0 where no ']' closes it.
std::size_t match_set(std::string_view pattern, std::size_t at, char c, bool& hit) {
    std::size_t next = at + 1;
    const bool negated = next < pattern.size() && (pattern[next] == '!' || pattern[next] == '^');
    next += negated ? 1 : 0;
    const std::size_t first = next;
    const auto byte = static_cast<unsigned char>(c);
    bool found = false;
    while (next < pattern.size() && (pattern[next] != ']' || next == first)) {
        const unsigned char low = set_byte(pattern, next);
        unsigned char high = low;
        if (next + 1 < pattern.size() && pattern[next] == '-' && pattern[next + 1] != ']') {
            ++next;
            high = set_byte(pattern, next);
        }
        found = found || (low <= byte && byte <= high);
    }
    if (next >= pattern.size())
        return 0;
    hit = found != negated;
    return next + 1 - at;
}

// Whether byte `c` matches the one-byte part of `pattern` at `at`; returns
// the part's length.
std::size_t match_one(std::string_view pattern, std::size_t at, char c, bool& hit) {
    if (pattern[at] == '?') {
        hit = true;
        return 1;
    }
    if (pattern[at] == '\\' && at + 1 < pattern.size()) {
        hit = pattern[at + 1] == c;
        return 2;
    }
    // A '[' with no ']' after it is a '[' like any other byte.
    if (pattern[at] == '[')
        if (const std::size_t length = match_set(pattern, at, c, hit))
            return length;
    hit = pattern[at] == c;
    return 1;
}

} // namespace

bool pattern_matches(std::string_view pattern, std::string_view path) {
    std::size_t at = 0, byte = 0;
    // Where the last '*' was, and the first byte it may yet take.
    std::size_t star = std::string_view::npos, star_byte = 0;
    while (byte < path.size()) {
        if (at < pattern.size() && pattern[at] == '*') {
            star = ++at;
            star_byte = byte;
            continue;
        }
        bool hit = false;
        const std::size_t length =
            at < pattern.size() ? match_one(pattern, at, path[byte], hit) : 0;
        if (hit) {
            at += length;
            ++byte;
        } else if (star == std::string_view::npos) {
            return false;
        } else {
            at = star;
            byte = ++star_byte;
        }
    }
    while (at < pattern.size() && pattern[at] == '*')
        ++at;
    return at == pattern.size();
}

selection start_selection(const unpack_options& options) {
    return {options, std::vector<bool>(options.patterns.size(), false)};
}

bool is_chosen(selection& chosen, std::string_view path) {
    const std::vector<std::string_view>& patterns = chosen.options.patterns;
    bool wanted = patterns.empty();
    for (std::size_t k = 0; k < patterns.size(); ++k) {
        if (pattern_matches(patterns[k], path)) {
            chosen.matched[k] = true;
            wanted = true;
        }
    }
    for (std::string_view exclude : chosen.options.excludes)
        wanted = wanted && !pattern_matches(exclude, path);
    return wanted;
}

bool takes_every_entry(const unpack_options& options) {
    return options.patterns.empty() && options.excludes.empty();
}

int report_unmatched(const char* image_path, const selection& chosen) {
    int status = 0;
    for (std::size_t k = 0; k < chosen.matched.size(); ++k) {
        if (chosen.matched[k])
            continue;
        const std::string_view pattern = chosen.options.patterns[k];
        // Digits alone name an entry by its number only where no listing,
        // unpack or compare takes patterns.
        const bool digits = pattern.find_first_not_of("0123456789") == std::string_view::npos;
        warn_with_reason(image_path,
                         "no entry matches " + std::string(pattern) +
                             (digits ? " (a pattern here; orv-lsfs IMAGE " + std::string(pattern) +
                                           " writes entry " + std::string(pattern) + ")"
                                     : ""));
        status = 1;
    }
    return status;
}
