/*
 * Makes and enters folders, refusing links and other things that stand where a folder should.
 * make_new_folder and open_existing_folder work on a whole path; enter_folders goes down from the
 * cursor's root one part at a time, each opened relative to the one before. The folder_cursor
 * carries the state from file to file: the folder last entered with its key, and what was met
 * under each folded key, so that a folder is made, or warned of, once.
 */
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
failure refuse_unless_empty(int folder, const std::string& path) {
    bool empty = false;
    if (int error = folder_is_empty(folder, empty))
        return path_failure(path, error);
    if (!empty)
        return {path, "is not the folder this run made"};
    return {};
}

// Where the folder `name` is to be: made, or there already, or refused (a
// link, a file) with a line, once.
enum class folder_state { made, found, refused };

failure make_or_find_folder(folder_cursor& cursor, const std::string& name, const std::string& path,
                            folder_state& state) {
    // Making comes first and looking only after EEXIST, so nothing can slip in between a look and
    // the making.
    int error = make_folder_at(cursor.fd, name.c_str());
    state = folder_state::made;
    if (error == 0)
        return {};
    name_kind kind = name_kind::none;
    state = folder_state::found;
    // On EEXIST `error` becomes kind_at's result. Past this test, nonzero means that the making or
    // the look failed, and zero that something other than a folder has the name.
    if (error == EEXIST && (error = kind_at(cursor.fd, name.c_str(), kind)) == 0 &&
        kind == name_kind::folder)
        return {};
    if (error != 0)
        return path_failure(inside(cursor.root_path, path), error);
    warn_with_reason(inside(cursor.root_path, path),
                     std::string(kind == name_kind::link ? A_LINK : NOT_A_FOLDER) +
                         std::string(LEFT_ALONE));
    // A refusal is no failure: the state tells the caller to pass over this folder and go on.
    state = folder_state::refused;
    return {};
}

} // namespace

std::string plain_folder(const char* folder, const path_rules& rules) {
    std::string path(folder);
    const auto separator_at = [&](std::size_t i) {
        return has_separator(path.substr(i, 1), rules);
    };
    // One character goes per turn: "out/./" becomes "out/.", then "out/", then "out". A path of
    // one character is kept, so "/" and "." stay, and so does "..", whose last dot follows no
    // separator.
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

failure open_existing_folder(const char* folder, const std::string& path, int& fd) {
    opened_file opened = open_folder(path.c_str());
    fd = opened.fd;
    if (opened.error == ENOENT)
        return {};
    // Linux tells a link from a file only by the link's text.
    std::string text;
    if (opened.error == ELOOP ||
        (opened.error == ENOTDIR && sys_read_link(path.c_str(), text) == 0))
        return {folder, std::string(A_LINK)};
    if (opened.error == ENOTDIR)
        return {folder, std::string(NOT_A_FOLDER)};
    if (opened.error != 0)
        return path_failure(folder, opened.error);
    return {};
}

failure make_parents(const std::string& path, const path_rules& rules) {
    // Starting at 1 passes over a leading separator, and only the first of a run counts: "/a//b/c"
    // makes "/a" and "/a//b", but not the last part. A trailing separator would have the last
    // folder made here too, so `path` should come without one.
    for (std::size_t at = 1; at < path.size(); ++at) {
        if (!has_separator(path.substr(at, 1), rules) ||
            has_separator(path.substr(at - 1, 1), rules))
            continue;
        const std::string parent = path.substr(0, at);
        int error = make_folder(parent.c_str());
        if (error != 0 && error != EEXIST)
            return path_failure(parent, error);
    }
    return {};
}

bool ends_in_parent(const std::string& path, const path_rules& rules) {
    // "a/.." and ".." match; "a.." does not, as no separator stands before its dots.
    return path == ".." || (path.size() > 2 && path.compare(path.size() - 2, 2, "..") == 0 &&
                            has_separator(path.substr(path.size() - 3, 1), rules));
}

failure make_new_folder(const std::string& path, const path_rules& rules, int& fd) {
    const char* folder = path.c_str();
    fd = -1;
    if (failure failed = make_parents(path, rules))
        return failed;
    // Unlike for the parents, EEXIST is a failure here: the last folder must be made by this call.
    if (int error = make_folder(folder))
        return path_failure(folder, error);
    opened_file opened = open_folder(folder);
    if (opened.error != 0)
        return path_failure(folder, opened.error);
    // Set before the check for emptiness, so a folder refused there still reaches the caller open,
    // to be closed.
    fd = opened.fd;
    return refuse_unless_empty(opened.fd, folder);
}

namespace {

// Enters the folder `name` inside the cursor's; one this run has just made
// must still be empty.
failure enter_one(folder_cursor& cursor, const std::string& name, const std::string& path,
                  bool check_empty) {
    // The next folder is opened relative to the current one, which can therefore be closed only
    // afterwards.
    opened_file next = open_folder_at(cursor.fd, name.c_str());
    if (next.error != 0)
        return path_failure(inside(cursor.root_path, path), next.error);
    if (cursor.fd != cursor.root)
        (void)sys_close_file(cursor.fd); // a folder, only read
    // The cursor holds the new folder before it is checked, so its destructor closes it if the
    // check fails.
    cursor.fd = next.fd;
    return check_empty ? refuse_unless_empty(next.fd, inside(cursor.root_path, path)) : failure{};
}

} // namespace

failure enter_folders(folder_cursor& cursor, const std::vector<std::string>& parts,
                      const path_rules& rules, int& fd) {
    std::string key;
    // The last part is the file's own name and stays out of the key: a, b, f.txt give "a/b/".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        key += parts[i] + '/';
    fd = cursor.fd;
    // A file in the same folder as the one before needs no walk; one directly in the root has an
    // empty key, which matches while the cursor is there.
    if (folded(key, rules) == cursor.key)
        return {};
    if (cursor.fd != cursor.root)
        (void)sys_close_file(cursor.fd); // a folder, only read
    // The key is emptied along with the move to the root, as the two must name the same folder.
    fd = cursor.fd = cursor.root;
    cursor.key.clear();
    std::string path;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        path += parts[i];
        const std::string sub = folded(path + '/', rules);
        // Stays -1 until this part is entered, so a return on the way never hands out the parent
        // as the file's folder.
        fd = -1;
        // Refused for an earlier file, and warned of then; whatever lies deeper is passed over
        // too.
        if (cursor.refused.count(sub) != 0)
            return {};
        auto met = cursor.made.find(sub);
        const bool make = met == cursor.made.end();
        if (make) {
            folder_state state = folder_state::found;
            if (failure failed = make_or_find_folder(cursor, parts[i], path, state))
                return failed;
            if (state == folder_state::refused) {
                cursor.refused.insert(sub);
                cursor.kept = true;
                return {};
            }
            met = cursor.made.emplace(sub, state == folder_state::made).first;
        }
        // Emptiness is asked for only just after the making: on later visits the folder may hold
        // this run's own files.
        if (failure failed = enter_one(cursor, parts[i], path, met->second && make))
            return failed;
        fd = cursor.fd;
        // Moves on with each folder entered, so if "a/x/" is refused the cursor rests in "a/" with
        // a key that says so.
        cursor.key = sub;
        path += '/';
    }
    return {};
}

bool through_link(const std::string& root_path, std::string_view path, const path_rules& rules) {
    std::string prefix;
    for (const std::string& part : path_parts(path, rules)) {
        // For "a/b/f" this tries "a", "a/b" and "a/b/f"; a name whose link text can't be read, a
        // missing one included, counts as no link.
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

folder_cursor::~folder_cursor() {
    close_folders(*this);
}

void close_folders(folder_cursor& cursor) {
    // Folders, only read: nothing rides on their closes.
    if (cursor.fd != cursor.root)
        (void)sys_close_file(cursor.fd);
    if (cursor.root >= 0)
        (void)sys_close_file(cursor.root);
    // With both at -1 a second call does nothing, so the destructor may follow a call made by
    // hand.
    cursor.fd = cursor.root = -1;
}
