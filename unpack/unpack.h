// orv-lsfs -x: an image unpacked into a folder, each entry as a file whose
// path gives back the entry's name and type under orv-mkfs's rule, and a
// script that packs the same image again from those files.
#pragma once

#include "image/reader.h"
#include "image/stream.h"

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
    // Each folder a file has been placed in, by its key, as the first such
    // file spelled it: the folder made on disk.
    std::unordered_map<std::string, std::string> spelling;
    // Where to start numbering a name and type already seen.
    std::unordered_map<std::string, unsigned> next_number;
};

constexpr const char* SCRIPT_FILE = "rebuild.sh";
// Where the script is written before it is renamed to SCRIPT_FILE.
constexpr const char* SCRIPT_DRAFT = "rebuild.sh.new";

// A plan in which shell.bin, the script and its draft are taken.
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

// `text` as one word of a POSIX shell, every byte as it is.
std::string shell_quoted(std::string_view text);
// The script up to its list of files; each file is then a line of
// "    'path' \" to the end of the script.
std::string script_head();

// What a rebuild.sh in the folder says it packs: `not_ours` where it is no
// script this tool writes (the one that says the unpack did not finish
// among them); `files`, with each file it names after the fixed ones, where
// it reads as one, lines added in the same form too; `edited` where it
// starts as one but reads no further, and may name any file. (`unfinished`,
// the script that says the unpack did not finish, is the unpack's to tell.)
enum class script_reading { not_ours, files, edited, unfinished };
script_reading read_script(std::string_view text, std::vector<std::string>& files);

// The entries, by number from 1, that `orv-lsfs -x` would write to `path`
// (as parts_inside finds it, so e/f.txt and ./e/f.txt are e//f.txt): the one
// it writes there, or, where several share the name and type that `path`
// gives and are told apart by number, all of them.
std::vector<std::uint64_t> entries_unpacked_to(image_reader& reader, const char* image_path,
                                               const entry_walk& start, std::string_view path);

// Whether `path` matches the shell pattern: `*` any text, `/` too, `?` any
// one byte, `[...]` one of a set (`[!...]` or `[^...]` one not in it), `\`
// the byte after it as it is.
bool pattern_matches(std::string_view pattern, std::string_view path);

// Which entries a command takes, by the path -x writes each to, and how -x
// writes them.
struct unpack_options {
    std::vector<std::string_view> patterns; // none: every entry
    std::vector<std::string_view> excludes; // --exclude: left out, whatever matches
    bool overwrite = false;                 // --overwrite: files already there replaced
    // -v, as tar takes it: the line for each file written, which -x prints
    // with or without it, as orv-mkfs does.
    bool verbose = false;
};

// The entries chosen so far, and which patterns matched any path.
struct selection {
    const unpack_options& options;
    std::vector<bool> matched;
};

selection start_selection(const unpack_options& options);
// Whether the entry -x writes to `path` is taken.
bool is_chosen(selection& chosen, std::string_view path);
// A line for each pattern that matched nothing, as tar has; 1 if any did.
int report_unmatched(const char* image_path, const selection& chosen);

// The path that -x writes each entry to, in entry order.
std::vector<std::string> unpack_paths(image_reader& reader, const char* image_path,
                                      const entry_walk& start);

// Where a piped image's entries of 1 MiB or more are kept apart while it is read: files
// with no name in the folder's file system (the folder's, else that of its
// nearest parent there is), each of which can become its entry's file. An
// empty maker where the system has none.
apart_maker apart_files_for(const char* folder);

// Unpacks the image that `start` walks into `folder`, made with its parents
// where it does not exist: the entries chosen, a file that is already there
// kept with a line (replaced, with --overwrite), never through a link.
// shell.bin and rebuild.sh come with every entry alone. Returns 1 where a
// file was kept or a pattern matched nothing, after a line that says so,
// else 0. A failure ends the process. An entry whose data `spooled` kept
// apart gets that file.
int unpack(const char* image_path, image_reader& reader, const entry_walk& start,
           const char* folder, const unpack_options& options = {},
           spooled_stream* spooled = nullptr);
