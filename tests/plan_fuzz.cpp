// libFuzzer target for what decides where unpacked files land: any names and
// types, under either system's rules, are placed inside the folder, never
// two on one path, and the same way every time; any pattern matches any
// path as a matcher written out plainly here says (run with -timeout for
// the time).
#include "unpack/paths.h"
#include "unpack/select.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

struct named {
    std::string name; // as a header holds it: at most 31 bytes, no NUL
    std::string type; // at most 3
};

std::string field(FuzzedDataProvider& input, std::size_t most) {
    std::string text = input.ConsumeRandomLengthString(most);
    return text.substr(0, text.find('\0'));
}

std::vector<std::string> placed(const std::vector<named>& entries, const path_rules& rules) {
    path_plan plan = start_plan(rules);
    for (const named& entry : entries)
        reserve_folders(plan, entry.name, entry.type);
    std::vector<std::string> paths;
    for (const named& entry : entries)
        paths.push_back(place_entry(plan, entry.name, entry.type).path);
    return paths;
}

// Inside the folder: relative, no "." or ".." part, and a file name at the
// end, which parts_inside gives back unchanged.
void check_inside(const std::string& path, const path_rules& rules) {
    const std::vector<std::string> parts = parts_inside(path, rules);
    if (parts.empty() || path_parts(path, rules) != parts)
        std::abort();
    for (const std::string& part : parts)
        if (part == "." || part == "..")
            std::abort();
}

void check_plan(const std::vector<named>& entries, const path_rules& rules) {
    const std::vector<std::string> paths = placed(entries, rules);
    std::unordered_set<std::string> taken = {
        folded(SCRIPT_FILE, rules), folded(SCRIPT_DRAFT, rules), folded("shell.bin", rules)};
    std::unordered_set<std::string> folders;
    for (const std::string& path : paths) {
        check_inside(path, rules);
        std::string key;
        for (const std::string& part : path_parts(path, rules)) {
            if (!key.empty())
                folders.insert(folded(key, rules));
            key += (key.empty() ? "" : "/") + part;
        }
        if (!taken.insert(folded(key, rules)).second)
            std::abort();
    }
    // No file where another entry's folder goes.
    for (const std::string& folder : folders)
        if (taken.count(folder) != 0)
            std::abort();
    if (placed(entries, rules) != paths)
        std::abort();
}

// The shell's rule, written out as plainly as it reads, by recursion: a
// byte at a time, `*` trying every length.
struct model_set {
    bool closed = false;
    bool hit = false;
    std::size_t length = 0;
};

model_set model_bracket(const std::string& p, std::size_t at, unsigned char c) {
    model_set set;
    std::size_t i = at + 1;
    bool negated = false;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
        negated = true;
        ++i;
    }
    bool first = true;
    bool found = false;
    while (i < p.size()) {
        if (p[i] == ']' && !first) {
            set.closed = true;
            set.hit = found != negated;
            set.length = i + 1 - at;
            return set;
        }
        first = false;
        unsigned char low = static_cast<unsigned char>(p[i]);
        if (p[i] == '\\' && i + 1 < p.size())
            low = static_cast<unsigned char>(p[++i]);
        ++i;
        unsigned char high = low;
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
            ++i;
            high = static_cast<unsigned char>(p[i]);
            if (p[i] == '\\' && i + 1 < p.size())
                high = static_cast<unsigned char>(p[++i]);
            ++i;
        }
        if (low <= c && c <= high)
            found = true;
    }
    return set;
}

// Each (pattern, path) position is settled once, so that `*` trying every
// length stays quick.
struct model {
    const std::string& p;
    const std::string& s;
    std::vector<signed char> known; // -1 not yet, else the answer

    bool matches(std::size_t at, std::size_t on) {
        signed char& memo = known[at * (s.size() + 1) + on];
        if (memo < 0)
            memo = settle(at, on) ? 1 : 0;
        return memo == 1;
    }

    bool settle(std::size_t at, std::size_t on) {
        if (at == p.size())
            return on == s.size();
        if (p[at] == '*')
            return matches(at + 1, on) || (on < s.size() && matches(at, on + 1));
        if (on == s.size())
            return false;
        const auto c = static_cast<unsigned char>(s[on]);
        if (p[at] == '?')
            return matches(at + 1, on + 1);
        if (p[at] == '\\' && at + 1 < p.size())
            return static_cast<unsigned char>(p[at + 1]) == c && matches(at + 2, on + 1);
        if (p[at] == '[') {
            const model_set set = model_bracket(p, at, c);
            if (set.closed)
                return set.hit && matches(at + set.length, on + 1);
        }
        return static_cast<unsigned char>(p[at]) == c && matches(at + 1, on + 1);
    }
};

bool model_matches(const std::string& pattern, const std::string& path) {
    model m{pattern, path, std::vector<signed char>((pattern.size() + 1) * (path.size() + 1), -1)};
    return m.matches(0, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool()) {
        const std::string pattern = input.ConsumeRandomLengthString(4096);
        const std::string path = input.ConsumeRemainingBytesAsString();
        const bool matched = pattern_matches(pattern, path);
        // The model recurses a byte at a time: short ones only.
        if (pattern.size() <= 256 && path.size() <= 256 && matched != model_matches(pattern, path))
            std::abort();
        return 0;
    }
    // POSIX's rules or Windows's, with names folded or not.
    path_rules rules;
    rules.backslash_separates = rules.windows_names = input.ConsumeBool();
    rules.folds_case = input.ConsumeBool();
    std::vector<named> entries;
    while (input.remaining_bytes() > 0 && entries.size() < 256) {
        std::string name = field(input, 31);
        std::string type = field(input, 3);
        entries.push_back({name, type});
    }
    check_plan(entries, rules);
    return 0;
}
