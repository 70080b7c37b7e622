// Where each entry of an unpacked image goes. orv-mkfs takes an entry's name
// from a path up to its first '.' and its type from after its last '.', so
// any text between the two is free: name.1.type gives back what name.type
// does, and tells two entries of one name and type apart.
#include "unpack/paths.h"

#include "common/file.h"
#include "common/text.h"
#include "image/image.h"

#include <algorithm>
#include <string>

namespace {

// Numbers tried under a name's own folders before its separators become '_'.
constexpr unsigned NUMBERED_TRIES = 64;

bool is_separator(char c, const path_rules& rules) {
    return c == '/' || (rules.backslash_separates && c == '\\');
}

bool is_ascii_letter(char c) {
    return ascii_upper(c) >= 'A' && ascii_upper(c) <= 'Z';
}

// The drive and the separators that make a path absolute.
std::size_t absolute_prefix(std::string_view path, const path_rules& rules) {
    std::size_t at = 0;
    if (rules.backslash_separates && path.size() >= 2 && path[1] == ':' && is_ascii_letter(path[0]))
        at = 2;
    while (at < path.size() && is_separator(path[at], rules))
        ++at;
    return at;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices whatever follows a '.'.
bool is_device_name(std::string_view part) {
    std::string base(part.substr(0, part.find('.')));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    for (char& c : base)
        c = ascii_upper(c);
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL")
        return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

bool windows_refuses(char c) {
    return static_cast<unsigned char>(c) < 0x20 ||
           std::string_view("<>:\"|?*").find(c) != std::string_view::npos;
}

std::string windows_safe(std::string part, bool& renamed) {
    for (char& c : part) {
        if (windows_refuses(c)) {
            c = '_';
            renamed = true;
        }
    }
    if (part.back() == '.' || part.back() == ' ') {
        part.push_back('_');
        renamed = true;
    }
    if (is_device_name(part)) {
        part.insert(0, 1, '_');
        renamed = true;
    }
    return part;
}

// A path as the file system resolves it inside the folder.
struct location {
    std::vector<std::string> parts;
    bool absolute = false;
    bool dots = false;
    bool up = false; // among the dots, a ".."
    bool renamed = false;
    bool respelled = false;
    bool names_file = false; // it ends in a file name, not a separator, "." or ".."
};

location locate(std::string_view path, const path_rules& rules) {
    location where;
    std::size_t at = absolute_prefix(path, rules);
    where.absolute = at > 0;
    while (at < path.size()) {
        std::size_t end = at;
        while (end < path.size() && !is_separator(path[end], rules))
            ++end;
        std::string part(path.substr(at, end - at));
        where.names_file = end == path.size() && !part.empty() && part != "." && part != "..";
        where.up = where.up || part == "..";
        if (part == "." || part == "..")
            where.dots = true;
        else if (!part.empty())
            where.parts.push_back(rules.windows_names ? windows_safe(part, where.renamed) : part);
        at = end + 1;
    }
    return where;
}

// The first `count` parts, as the file system compares them.
std::string key_of(const location& where, std::size_t count, const path_rules& rules) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            key.push_back('/');
        key += where.parts[i];
    }
    return folded(std::move(key), rules);
}

// key_of for each number of parts from 1, made once for the checks and
// the taking that follow: each folder's key ends in '/', the file's does not.
std::vector<std::string> keys_of(const location& where, const path_rules& rules) {
    std::vector<std::string> keys;
    const std::string whole = key_of(where, where.parts.size(), rules);
    std::size_t at = 0;
    for (std::size_t folders = 1; folders < where.parts.size(); ++folders) {
        at = whole.find('/', at);
        keys.push_back(whole.substr(0, ++at));
    }
    keys.push_back(whole);
    return keys;
}

// Free when no file or folder has the file's path and no file has the path
// of one of its folders.
bool is_free(const path_plan& plan, const std::vector<std::string>& keys) {
    const std::string& file = keys.back();
    if (plan.taken.count(file) != 0 || plan.taken.count(file + '/') != 0)
        return false;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i)
        if (plan.taken.count(std::string(keys[i], 0, keys[i].size() - 1)) != 0)
            return false;
    return true;
}

void take(path_plan& plan, const location& where, const std::vector<std::string>& keys) {
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        plan.taken.insert(keys[i]);
        plan.spelling.emplace(keys[i], where.parts[i]);
    }
    plan.taken.insert(keys.back());
}

// Spells each folder as the folder made for an earlier file in it.
void respell_folders(const path_plan& plan, location& where, const std::vector<std::string>& keys) {
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        auto made = plan.spelling.find(keys[i]);
        if (made != plan.spelling.end() && made->second != where.parts[i]) {
            where.parts[i] = made->second;
            where.respelled = true;
        }
    }
}

bool gives_back(const std::string& argument, std::string_view name, std::string_view type) {
    argument_parts parts = split_argument(argument);
    return parts.name == name && parts.type == type;
}

placement placed(const std::string& path, const location& where, std::string_view name,
                 std::string_view type) {
    placement result;
    result.absolute = where.absolute;
    result.dots = where.dots;
    result.renamed = where.renamed;
    result.respelled = where.respelled;
    if (where.absolute || where.dots || where.renamed || where.respelled) {
        for (const std::string& part : where.parts)
            result.path += (result.path.empty() ? "" : "/") + part;
    } else {
        result.path = path;
    }
    // The name as it stands names the same file where only "." parts and
    // empty ones were dropped from it.
    if (where.respelled)
        return result;
    if (gives_back(result.path, name, type))
        result.argument = result.path;
    else if (!where.absolute && !where.renamed && gives_back(path, name, type))
        result.argument = path;
    return result;
}

} // namespace

std::string numbered(std::string_view name, std::string_view type, unsigned number) {
    std::string path(name);
    if (number > 0)
        path += '.' + std::to_string(number);
    if (number > 0 || type != NO_TYPE)
        path += '.' + std::string(type);
    return path;
}

bool has_separator(std::string_view path, const path_rules& rules) {
    return std::any_of(path.begin(), path.end(), [&](char c) { return is_separator(c, rules); });
}

path_rules host_rules() {
    path_rules rules;
#ifdef _WIN32
    rules.backslash_separates = true;
    rules.windows_names = true;
#endif
    // Names that differ only in case are told apart everywhere, as a
    // folder on Linux may fold case too (vfat, exfat, casefold, a share).
    rules.folds_case = true;
    return rules;
}

path_plan start_plan(const path_rules& rules) {
    path_plan plan;
    plan.rules = rules;
    for (const char* path : {SHELL_FILE, SCRIPT_FILE, SCRIPT_DRAFT}) {
        const location where = locate(path, rules);
        take(plan, where, keys_of(where, rules));
    }
    return plan;
}

void reserve_folders(path_plan& plan, std::string_view name, std::string_view type) {
    if (!has_separator(name, plan.rules) && !has_separator(type, plan.rules))
        return;
    const std::string path = numbered(name, type, 0);
    // The folders of the entry before, reserved already: an image mostly
    // holds a folder's files one after another. Only folders are reserved
    // in this pass, so the same folders reserve the same again.
    std::size_t cut = path.size();
    while (cut > 0 && !is_separator(path[cut - 1], plan.rules))
        --cut;
    if (cut == plan.last_reserved.size() && path.compare(0, cut, plan.last_reserved) == 0)
        return;
    const location where = locate(path, plan.rules);
    if (!where.names_file)
        return;
    plan.last_reserved.assign(path, 0, cut);
    for (std::size_t folders = 1; folders < where.parts.size(); ++folders) {
        std::string folder = key_of(where, folders, plan.rules);
        if (plan.taken.count(folder) != 0)
            return;
        plan.taken.insert(folder + '/');
    }
}

placement place_entry(path_plan& plan, std::string_view name, std::string_view type) {
    std::string family = std::string(name) + '\0' + std::string(type);
    auto seen = plan.next_number.find(family);
    const unsigned first = seen == plan.next_number.end() ? 0 : seen->second;
    // A name whose own folders are taken by files goes where there are none.
    for (bool flat : {false, true}) {
        for (unsigned number = first; flat || number - first < NUMBERED_TRIES; ++number) {
            std::string path = numbered(name, type, number);
            for (char& c : path)
                if (flat && is_separator(c, plan.rules))
                    c = '_';
            location where = locate(path, plan.rules);
            if (!where.names_file)
                continue;
            const std::vector<std::string> keys = keys_of(where, plan.rules);
            if (!is_free(plan, keys))
                continue;
            respell_folders(plan, where, keys);
            take(plan, where, keys);
            if (number > 0)
                plan.next_number[family] = number + 1;
            return placed(path, where, name, type);
        }
    }
    return {}; // never: the flat names are endless
}

std::string folded(std::string path, const path_rules& rules) {
    return rules.folds_case ? sys_upper_case_name(path) : path;
}

std::vector<std::string> path_parts(std::string_view path, const path_rules& rules) {
    return locate(path, rules).parts;
}

std::vector<std::string> parts_inside(std::string_view path, const path_rules& rules) {
    path_rules as_written;
    as_written.backslash_separates = rules.backslash_separates;
    const location where = locate(path, as_written);
    if (where.absolute || where.up || !where.names_file)
        return {};
    return where.parts;
}

std::string inside(std::string_view folder, std::string_view path) {
    std::string joined(folder);
    if (!joined.empty() && joined.back() != '/')
        joined.push_back('/');
    return joined.append(path);
}

std::string path_key(std::string_view path, const path_rules& rules) {
    std::string key;
    for (const std::string& part : parts_inside(path, rules))
        key += (key.empty() ? "" : "/") + part;
    return folded(std::move(key), rules);
}
