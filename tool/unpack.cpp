// orv-lsfs -x: the image is checked whole and every path planned before the
// folder is made or the first byte written. Each file is then created
// exclusively in a folder held open, never through a link, so that nothing
// planted in the folder meanwhile can send a byte outside it.
#include "tool/unpack.h"

#include "common/fail.h"
#include "common/file.h"
#include "common/kernel_copy.h"
#include "common/output.h"
#include "image/image.h"
#include "tool/build.h"
#include "tool/walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// One entry's file: where its data is, and where it goes.
struct planned_file {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t text = 0; // path, name and type in `unpack_plan::texts`, each NUL-ended
};

struct unpack_plan {
    std::vector<planned_file> files;
    std::string texts;
    std::string no_script; // why no rebuild.sh can be written, if it can't
};

// The folder files are being written to, kept open from one file to the
// next, and the folders this run has made.
struct folder_cursor {
    const char* root_path = nullptr;
    int root = -1;
    int fd = -1;
    std::string key; // of `fd`, relative to the root, ending in '/'
    std::unordered_set<std::string> made;
};

std::string shown(std::string_view name, std::string_view type) {
    return "(" + std::string(name) + " " + std::string(type) + ")";
}

std::string inside(const char* root_path, std::string_view path) {
    std::string joined(root_path);
    if (!joined.empty() && joined.back() != '/')
        joined.push_back('/');
    return joined.append(path);
}

// Why orv-mkfs can't pack entry `number` again from `where`, or nothing.
std::string not_packable(std::uint64_t number, const image_entry& entry, const placement& where) {
    if (number <= 8) {
        const builtin_component& component = builtin_components[number - 1];
        if (entry.name != component.name || entry.type != component.type ||
            where.path != component.host_path)
            return "entry " + std::to_string(number) + " " + shown(entry.name, entry.type) +
                   " is not the fixed component " + component.host_path;
        return {};
    }
    if (!where.gives_back)
        return "entry " + std::to_string(number) + " " + shown(entry.name, entry.type) +
               " can't be packed again under that name and type";
    return {};
}

void note_placement(const char* image_path, const image_entry& entry, const placement& where) {
    std::string reasons;
    if (where.absolute)
        reasons += "; its name is absolute";
    if (where.dots)
        reasons += "; its name holds . or .. as a folder";
    if (where.renamed)
        reasons += "; Windows can't hold its name as a file";
    if (reasons.empty())
        return;
    warn_with_reason(image_path, "entry " + std::to_string(entry.number) + " " +
                                     shown(entry.name, entry.type) + " is written as " +
                                     where.path + reasons.replace(0, 1, ":"));
}

unpack_plan plan_files(image_reader& reader, const char* image_path, const entry_walk& start,
                       path_plan& paths) {
    unpack_plan plan;
    entry_walk walk = start;
    walk_all(reader, image_path, walk, [&](const image_entry& entry) {
        const placement where = place_entry(paths, entry.name, entry.type);
        note_placement(image_path, entry, where);
        if (plan.no_script.empty())
            plan.no_script = not_packable(entry.number, entry, where);
        plan.files.push_back({entry.offset + ENTRY_HEADER_SIZE, entry.size,
                              static_cast<std::uint32_t>(plan.texts.size())});
        for (const std::string* text : {&where.path, &entry.name, &entry.type})
            plan.texts.append(*text).push_back('\0');
    });
    if (walk.entries <= 8 && plan.no_script.empty())
        plan.no_script = "the image holds no entry after the eight fixed components";
    return plan;
}

// The folder as it was given, or -1 where there is none yet: anything but an
// empty folder is refused, and left as it is.
int open_existing_folder(const char* folder) {
    std::string path(folder);
    // A link to a folder, named with a trailing '/', is still the link.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    opened_file opened = open_folder(path.c_str());
    if (opened.error == ENOENT)
        return -1;
    // Linux tells a link from a file only by the link's text.
    std::string text;
    if (opened.error == ELOOP || (opened.error == ENOTDIR && read_link(path.c_str(), text) == 0))
        fail_with_reason(folder, "is a link, not a folder");
    if (opened.error == ENOTDIR)
        fail_with_reason(folder, "is not a folder");
    if (opened.error != 0)
        fail_with_path(folder, opened.error);
    bool empty = false;
    if (int error = folder_is_empty(opened.fd, empty))
        fail_with_path(folder, error);
    if (!empty)
        fail_with_reason(folder, "is not an empty folder");
    return opened.fd;
}

int make_new_folder(const char* folder) {
    if (int error = make_folder(folder))
        fail_with_path(folder, error);
    opened_file opened = open_folder(folder);
    if (opened.error != 0)
        fail_with_path(folder, opened.error);
    return opened.fd;
}

// Opens the folders that hold `parts`' file, making those this run has not
// made yet; returns the one that holds the file.
int enter_folders(folder_cursor& cursor, const std::vector<std::string>& parts,
                  const path_rules& rules) {
    std::string key;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        key += parts[i] + '/';
    if (folded(key, rules) == cursor.key)
        return cursor.fd;
    if (cursor.fd != cursor.root)
        close_file(cursor.fd);
    cursor.fd = cursor.root;
    cursor.key.clear();
    std::string path;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        path += parts[i];
        const std::string sub = folded(path + '/', rules);
        if (cursor.made.count(sub) == 0) {
            if (int error = make_folder_at(cursor.fd, parts[i].c_str()))
                fail_with_path(inside(cursor.root_path, path), error);
            cursor.made.insert(sub);
        }
        opened_file next = open_folder_at(cursor.fd, parts[i].c_str());
        if (next.error != 0)
            fail_with_path(inside(cursor.root_path, path), next.error);
        if (cursor.fd != cursor.root)
            close_file(cursor.fd);
        cursor.fd = next.fd;
        cursor.key = sub;
        path += '/';
    }
    return cursor.fd;
}

// The image's bytes from `offset` into `out`: inside the kernel where it
// can, the rest through the reader's block.
void copy_out(image_reader& reader, const char* image_path, std::uint64_t offset,
              std::uint64_t size, int out, const std::string& out_path) {
    std::uint64_t done = copy_range_at(reader.fd, offset, out, size).moved;
    while (done < size) {
        auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - done, reader.block.size()));
        moved_bytes got = read_at(reader.fd, offset + done, reader.block.data(), n);
        if (got.error != 0)
            fail_with_path(image_path, got.error);
        if (got.count == 0)
            fail_with_reason(image_path, FILE_CHANGED_SIZE);
        moved_bytes put = write_all(out, reader.block.data(), got.count);
        if (put.error != 0)
            fail_with_path(out_path, put.error);
        done += got.count;
    }
}

int create_file(folder_cursor& cursor, const std::string& path, const path_rules& rules) {
    const std::vector<std::string> parts = path_parts(path, rules);
    int folder = enter_folders(cursor, parts, rules);
    opened_file out = create_new_at(folder, parts.back().c_str());
    if (out.error != 0)
        fail_with_path(inside(cursor.root_path, path), out.error);
    return out.fd;
}

void close_output(const folder_cursor& cursor, int fd, const std::string& path) {
    if (int error = close_file(fd))
        fail_with_path(inside(cursor.root_path, path), error);
}

void write_file(folder_cursor& cursor, image_reader& reader, const char* image_path,
                const std::string& path, std::uint64_t offset, std::uint64_t size,
                const path_rules& rules) {
    int out = create_file(cursor, path, rules);
    copy_out(reader, image_path, offset, size, out, inside(cursor.root_path, path));
    close_output(cursor, out, path);
}

// One file to a line, each line ending in a backslash, up to the end of the
// script: a line added at the end adds a file.
void write_script(folder_cursor& cursor, const unpack_plan& plan, const path_rules& rules) {
    int out = create_file(cursor, SCRIPT_FILE, rules);
    std::string text = script_head();
    const std::string out_path = inside(cursor.root_path, SCRIPT_FILE);
    for (std::size_t i = 8; i < plan.files.size(); ++i) {
        text += "    " + shell_quoted(plan.texts.c_str() + plan.files[i].text) + " \\\n";
        if (text.size() >= READ_WINDOW_SIZE || i + 1 == plan.files.size()) {
            moved_bytes put = write_all(out, text.data(), text.size());
            if (put.error != 0)
                fail_with_path(out_path, put.error);
            text.clear();
        }
    }
    close_output(cursor, out, SCRIPT_FILE);
}

} // namespace

void unpack(const char* image_path, image_reader& reader, const entry_walk& start,
            const char* folder) {
    const path_rules rules = host_rules();
    path_plan paths = start_plan(rules);
    entry_walk walk = start;
    walk_all(reader, image_path, walk,
             [&](const image_entry& entry) { reserve_folders(paths, entry.name, entry.type); });
    folder_cursor cursor;
    cursor.root_path = folder;
    cursor.root = open_existing_folder(folder);
    const unpack_plan plan = plan_files(reader, image_path, start, paths);
    paths = {};
    if (cursor.root < 0)
        cursor.root = make_new_folder(folder);
    cursor.fd = cursor.root;

    write_file(cursor, reader, image_path, SHELL_FILE, 0, walk.first_header, rules);
    for (const planned_file& file : plan.files) {
        const char* path = plan.texts.c_str() + file.text;
        const char* name = path + std::strlen(path) + 1;
        const char* type = name + std::strlen(name) + 1;
        print_line(std::string(path) + ' ' + name + ' ' + type, true);
        write_file(cursor, reader, image_path, path, file.offset, file.size, rules);
    }
    if (plan.no_script.empty())
        write_script(cursor, plan, rules);
    else
        warn_with_reason(image_path, "no rebuild.sh: " + plan.no_script);
    if (cursor.fd != cursor.root)
        close_file(cursor.fd);
    close_file(cursor.root);
}
