// rebuild.sh, the script that packs an unpacked image again: its text, the
// one that says the unpack did not finish, what a script already in the
// folder packs, and the rule that no write makes one of them pack another
// image. Each is written whole as a draft that then takes its name.
#pragma once

#include "common/fail.h"
#include "common/system.h"
#include "unpack/folder.h"
#include "unpack/plan.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

// A rebuild.sh that the folder held when the run started.
struct script_found {
    name_kind kind = name_kind::none;
    script_reading reading = script_reading::not_ours;
    std::unordered_set<std::string> packs; // by path_key: the files it packs
    std::string text;                      // where it reads as one of this tool's
};

// rebuild.sh through the run.
struct script_state {
    script_found found;
    // rebuild.sh is the script that fails, put there by this run: before
    // any entry, or where a file the script found packs was to be written.
    bool unfinished = false;
    bool spoiled = false; // the latter
    bool wrote = false;   // the run made or replaced a file
};

// The rebuild.sh that the folder holds, and the files it packs.
failure find_script(const folder_cursor& cursor, const path_rules& rules, script_found& found);

// Whether the rebuild.sh that the run found packs the file at `path`, so
// that writing it would make that script pack another image.
bool script_packs(const script_state& script, std::string_view path, const path_rules& rules);

// The script that fails, in place of rebuild.sh.
failure put_unfinished_script(const folder_cursor& cursor, script_state& script);

// The whole script, to compare with one that is there.
std::string script_text(const image_plan& plan);

// Before a file that the script found packs is written (`path` inside the
// folder): the script that fails, so that it never packs another image.
failure before_writing(const folder_cursor& cursor, script_state& script, std::string_view path,
                       const path_rules& rules);

// rebuild.sh at the end: the script, where it may go (`goes`; none where a
// file already there was kept), else the one found or the one that fails,
// each with its line.
failure finish_script(folder_cursor& cursor, const script_state& script, const char* image_path,
                      const image_plan& plan, bool every, bool goes);
