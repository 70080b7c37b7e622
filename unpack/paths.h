// Where each entry of an unpacked image goes: the path rules of the file
// system beneath the folder, and the placement of each entry's file so
// that its path gives back the entry's name and type under orv-mkfs's rule.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// What the file system beneath the folder makes of a path.
struct path_rules {
    bool backslash_separates = false; // and a drive letter starts an absolute path
    bool folds_case = false;          // UPPER.BIN and upper.bin are one file
    bool windows_names = false;       // CON, < > : " | ? *, a trailing dot or blank are not
};

// This system's rules.
path_rules host_rules();

// Whether `path` names something inside a folder rather than a plain name.
bool has_separator(std::string_view path, const path_rules& rules);

// Where an entry's file goes, and what had to change to keep it inside the
// folder as a plain file.
struct placement {
    std::string path;      // relative to the folder, and the argument that packs it again
    bool absolute = false; // the leading separators (or drive) were dropped
    bool dots = false;     // "." or ".." parts were dropped
    bool renamed = false;  // parts were changed into names Windows can hold
    // A folder was written as an earlier entry's, whose name differs from
    // this one's only in case: a number can tell files apart, not folders.
    bool respelled = false;
    // What rebuild.sh names the file by, where orv-mkfs makes the entry's
    // name and type of some path to it: `path`, or the name as it stands
    // where only "." parts were dropped (./x names x). Empty where none does.
    std::string argument;
};

// The paths taken so far, compared as the file system compares them. A
// folder's key ends in '/'.
struct path_plan {
    path_rules rules;
    std::unordered_set<std::string> taken;
    std::string last_reserved; // the folders reserve_folders saw last, as written
    // Each folder a file has been placed in, by its key, as the first such
    // file spelled it: the folder made on disk.
    std::unordered_map<std::string, std::string> spelling;
    // Where to start numbering a name and type already seen.
    std::unordered_map<std::string, unsigned> next_number;
};

// The names every unpack keeps for its script: no entry goes there.
constexpr const char* SCRIPT_FILE = "rebuild.sh";
// Kept free of entries too, as it always was, so that an image's entries
// go where earlier unpacks put them.
constexpr const char* SCRIPT_DRAFT = "rebuild.sh.new";

// A plan in which shell.bin, the script and SCRIPT_DRAFT are taken.
path_plan start_plan(const path_rules& rules);
// A first pass over every entry: the folders its name asks for, so that no
// earlier entry's file can take their place.
void reserve_folders(path_plan& plan, std::string_view name, std::string_view type);
// name.type, with `number` between them where it is not 0; no type where it
// is ??? and there is no number.
std::string numbered(std::string_view name, std::string_view type, unsigned number);

// The path of the next entry, in entry order: name.type, else the first free
// name.1.type, name.2.type, ..., else with its separators made into '_'.
placement place_entry(path_plan& plan, std::string_view name, std::string_view type);

// A path as the file system compares it with others.
std::string folded(std::string path, const path_rules& rules);

// The folders and the file a placed path names, front to back.
std::vector<std::string> path_parts(std::string_view path, const path_rules& rules);

// The parts of a path that names a file inside the folder, as the file
// system finds it: doubled separators and "." parts stand for nothing, and
// nothing is renamed or folded. Empty where the path is absolute, holds a
// "..", or ends in a separator.
std::vector<std::string> parts_inside(std::string_view path, const path_rules& rules);

// `path` in `folder`, as lines name it and calls open it.
std::string inside(std::string_view folder, std::string_view path);

// A path inside the folder as the file system finds it, joined by '/' and
// folded: what two spellings of one file share.
std::string path_key(std::string_view path, const path_rules& rules);
