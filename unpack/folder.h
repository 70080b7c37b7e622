// The folder an image is unpacked into: made with its parents, or taken
// as it is, never through a link; and the folders inside it, each made or
// entered relative to the one that holds it, which stays open.
#pragma once

#include "common/fail.h"
#include "common/system.h"
#include "unpack/paths.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The folder files are being written to, kept open from one file to the
// next, the folders met so far, and what was found there.
struct folder_cursor {
    std::string root_path;
    int root = -1;
    int fd = -1;
    std::string key; // of `fd`, relative to the root, ending in '/'
    // Each folder by its key: true where this run made it, false where it
    // was there; a folder refused (a link, a file) is in `refused`.
    std::unordered_map<std::string, bool> made;
    std::unordered_set<std::string> refused;
    bool kept = false; // something already there was left as it was

    // Closes the folders it holds open, however the run ends.
    folder_cursor() = default;
    folder_cursor(const folder_cursor&) = delete;
    folder_cursor& operator=(const folder_cursor&) = delete;
    ~folder_cursor();
};

// The folder that `folder` names, without the trailing separators and "."
// parts that name it too: a link named with them is still the link, and a
// folder is made as if they were not there.
std::string plain_folder(const char* folder, const path_rules& rules);

// The folder at `path` (`folder` as it was given, for the lines) in `fd`,
// or -1 where there is none yet: anything but a folder is refused, and left
// as it is.
failure open_existing_folder(const char* folder, const std::string& path, int& fd);

// The folders that hold `path` and are not there, as mkdir -p makes them.
failure make_parents(const std::string& path, const path_rules& rules);
// Whether the last part of `path` is "..", a folder there once its parents are.
bool ends_in_parent(const std::string& path, const path_rules& rules);
// The folder and the parents it lacks, as mkdir -p makes them, open in `fd`.
failure make_new_folder(const std::string& path, const path_rules& rules, int& fd);

// Opens the folders that hold `parts`' file, making those not yet there;
// the one that holds the file in `fd`, or -1 where one is refused.
failure enter_folders(folder_cursor& cursor, const std::vector<std::string>& parts,
                      const path_rules& rules, int& fd);

// Whether the path inside the folder reaches its file through a link, its
// last part included.
bool through_link(const std::string& root_path, std::string_view path, const path_rules& rules);

// What a line says of something at a file's path that is left alone.
const char* left_alone(name_kind kind);

// Closes the folders held open.
void close_folders(folder_cursor& cursor);
