#include "unpack/folder.h"

#include "common/fail.h"
#include "common/file.h"

#include <cerrno>

namespace {

// What is where a folder goes, for the folder asked for, and for one inside
// it, which is then left alone.
constexpr std::string_view A_LINK = "is a link, not a folder";
constexpr std::string_view NOT_A_FOLDER = "is not a folder";
constexpr std::string_view LEFT_ALONE = "; left alone";

// A folder this run made is opened again by name: one swapped in between
// holds what this run never wrote, and is refused rather than written into.
void refuse_unless_empty(int folder, const std::string& path) {
    bool empty = false;
    if (int error = folder_is_empty(folder, empty))
        fail_with_path(path, error);
    if (!empty)
        fail_with_reason(path, "is not the folder this run made");
}

// Where the folder `name` is to be: made, or there already, or refused (a
// link, a file) with a line, once.
enum class folder_state { made, found, refused };

folder_state make_or_find_folder(folder_cursor& cursor, const std::string& name,
                                 const std::string& path) {
    int error = make_folder_at(cursor.fd, name.c_str());
    if (error == 0)
        return folder_state::made;
    name_kind kind = name_kind::none;
    if (error == EEXIST && (error = kind_at(cursor.fd, name.c_str(), kind)) == 0 &&
        kind == name_kind::folder)
        return folder_state::found;
    if (error != 0)
        fail_with_path(inside(cursor.root_path, path), error);
    warn_with_reason(inside(cursor.root_path, path),
                     std::string(kind == name_kind::link ? A_LINK : NOT_A_FOLDER) +
                         std::string(LEFT_ALONE));
    return folder_state::refused;
}

} // namespace

std::string plain_folder(const char* folder, const path_rules& rules) {
    std::string path(folder);
    const auto separator_at = [&](std::size_t i) {
        return has_separator(path.substr(i, 1), rules);
    };
    for (;;) {
        // "C:\" is a drive's root; "C:" would be its working folder.
        const bool drive_root = rules.backslash_separates && path.size() == 3 && path[1] == ':';
        if (path.size() > 1 && separator_at(path.size() - 1) && !drive_root)
            path.pop_back();
        else if (path.size() > 1 && path.back() == '.' && separator_at(path.size() - 2))
            path.pop_back();
        else
            return path;
    }
}

int open_existing_folder(const char* folder, const std::string& path) {
    opened_file opened = open_folder(path.c_str());
    if (opened.error == ENOENT)
        return -1;
    // Linux tells a link from a file only by the link's text.
    std::string text;
    if (opened.error == ELOOP ||
        (opened.error == ENOTDIR && sys_read_link(path.c_str(), text) == 0))
        fail_with_reason(folder, A_LINK);
    if (opened.error == ENOTDIR)
        fail_with_reason(folder, NOT_A_FOLDER);
    if (opened.error != 0)
        fail_with_path(folder, opened.error);
    return opened.fd;
}

void make_parents(const std::string& path, const path_rules& rules) {
    for (std::size_t at = 1; at < path.size(); ++at) {
        if (!has_separator(path.substr(at, 1), rules) ||
            has_separator(path.substr(at - 1, 1), rules))
            continue;
        const std::string parent = path.substr(0, at);
        int error = make_folder(parent.c_str());
        if (error != 0 && error != EEXIST)
            fail_with_path(parent, error);
    }
}

bool ends_in_parent(const std::string& path, const path_rules& rules) {
    return path == ".." || (path.size() > 2 && path.compare(path.size() - 2, 2, "..") == 0 &&
                            has_separator(path.substr(path.size() - 3, 1), rules));
}

int make_new_folder(const std::string& path, const path_rules& rules) {
    const char* folder = path.c_str();
    make_parents(path, rules);
    if (int error = make_folder(folder))
        fail_with_path(folder, error);
    opened_file opened = open_folder(folder);
    if (opened.error != 0)
        fail_with_path(folder, opened.error);
    refuse_unless_empty(opened.fd, folder);
    return opened.fd;
}

int enter_folders(folder_cursor& cursor, const std::vector<std::string>& parts,
                  const path_rules& rules) {
    std::string key;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        key += parts[i] + '/';
    if (folded(key, rules) == cursor.key)
        return cursor.fd;
    if (cursor.fd != cursor.root)
        (void)sys_close_file(cursor.fd); // a folder, only read
    cursor.fd = cursor.root;
    cursor.key.clear();
    std::string path;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        path += parts[i];
        const std::string sub = folded(path + '/', rules);
        if (cursor.refused.count(sub) != 0)
            return -1;
        auto met = cursor.made.find(sub);
        const bool make = met == cursor.made.end();
        if (make) {
            const folder_state state = make_or_find_folder(cursor, parts[i], path);
            if (state == folder_state::refused) {
                cursor.refused.insert(sub);
                cursor.kept = true;
                return -1;
            }
            met = cursor.made.emplace(sub, state == folder_state::made).first;
        }
        opened_file next = open_folder_at(cursor.fd, parts[i].c_str());
        if (next.error != 0)
            fail_with_path(inside(cursor.root_path, path), next.error);
        if (met->second && make)
            refuse_unless_empty(next.fd, inside(cursor.root_path, path));
        if (cursor.fd != cursor.root)
            (void)sys_close_file(cursor.fd); // a folder, only read
        cursor.fd = next.fd;
        cursor.key = sub;
        path += '/';
    }
    return cursor.fd;
}

bool through_link(const std::string& root_path, std::string_view path, const path_rules& rules) {
    std::string prefix;
    for (const std::string& part : path_parts(path, rules)) {
        prefix += (prefix.empty() ? "" : "/") + part;
        std::string text;
        if (sys_read_link(inside(root_path, prefix).c_str(), text) == 0)
            return true;
    }
    return false;
}

const char* left_alone(name_kind kind) {
    return kind == name_kind::link     ? "is a link; left alone"
           : kind == name_kind::folder ? "is a folder; left alone"
           : kind == name_kind::file   ? "is already there; kept (--overwrite replaces it)"
                                       : "is not a regular file; left alone";
}

void close_folders(folder_cursor& cursor) {
    // Folders, only read: nothing rides on their closes.
    if (cursor.fd != cursor.root)
        (void)sys_close_file(cursor.fd);
    if (cursor.root >= 0)
        (void)sys_close_file(cursor.root);
    cursor.fd = cursor.root = -1;
}
