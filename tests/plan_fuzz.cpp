// libFuzzer target for what decides where unpacked files land: any names and
// types, under either system's rules, are placed inside the folder, never
// two on one path, and the same way every time; any pattern is matched
// against any path without a crash (run with -timeout for the time).
#include "unpack/unpack.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool()) {
        const std::string pattern = input.ConsumeRandomLengthString(4096);
        const std::string path = input.ConsumeRemainingBytesAsString();
        pattern_matches(pattern, path);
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
