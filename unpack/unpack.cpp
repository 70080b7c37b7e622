// orv-lsfs -x: the image is checked whole and every path planned before the
// folder is made or the first byte written. Each file is then created
// exclusively in a folder held open, never through a link, so that nothing
// planted in the folder meanwhile can send a byte outside it.
#include "unpack/unpack.h"

#include "common/fail.h"
#include "common/file.h"
#include "common/kernel_copy.h"
#include "common/output.h"
#include "image/image.h"
#include "image/walk.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// One entry's file: where its data is, and where it goes.
struct planned_file {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t text = 0;     // its name and type in `unpack_plan::texts`, each NUL-ended
    std::uint32_t path = 0;     // in `unpack_plan::paths`, NUL-ended
    std::uint32_t argument = 0; // the script's name for it, there too
    int apart = -1;             // a file that holds its data, kept apart from the image
    bool wanted = true;         // unpacked: the patterns, if any, take its path
    // What had to change to keep it inside the folder as a plain file.
    bool absolute = false;
    bool dots = false;
    bool renamed = false;
};
static_assert(sizeof(planned_file) <= 32, "a planned file fits 32 bytes");

// Kept compact, as an image may hold a great many entries.
struct unpack_plan {
    std::uint64_t prefix = 0;
    std::vector<planned_file> files;
    std::string texts;
    std::string paths;
    std::string no_script; // why no rebuild.sh can be written, if it can't
};

// An entry as the plan holds it.
struct entry_text {
    std::uint64_t number;
    std::string_view name;
    std::string_view type;
};

entry_text text_of(const unpack_plan& plan, std::size_t i) {
    const char* name = plan.texts.c_str() + plan.files[i].text;
    return {i + 1, name, name + std::strlen(name) + 1};
}

const char* path_of(const unpack_plan& plan, std::size_t i) {
    return plan.paths.c_str() + plan.files[i].path;
}

const char* argument_of(const unpack_plan& plan, std::size_t i) {
    return plan.paths.c_str() + plan.files[i].argument;
}

// The folder files are being written to, kept open from one file to the
// next, the folders met so far, and what was found there.
struct folder_cursor {
    const char* root_path = nullptr;
    int root = -1;
    int fd = -1;
    std::string key; // of `fd`, relative to the root, ending in '/'
    // Each folder by its key: true where this run made it, false where it
    // was there; a folder refused (a link, a file) is in `refused`.
    std::unordered_map<std::string, bool> made;
    std::unordered_set<std::string> refused;
    bool overwrite = false;
    bool kept = false; // something already there was left as it was
};

std::string shown(const entry_text& entry) {
    return "entry " + std::to_string(entry.number) + " (" + std::string(entry.name) + " " +
           std::string(entry.type) + ")";
}

// Why orv-mkfs can't pack the entry again from `where`, or nothing.
std::string not_packable(const entry_text& entry, const placement& where) {
    if (entry.number <= BUILTIN_COMPONENT_COUNT) {
        // The reader found its name and type; its file may still lie elsewhere.
        const builtin_component& component = builtin_components[entry.number - 1];
        if (where.path != component.host_path)
            return shown(entry) + " is not the fixed component " + component.host_path;
        return {};
    }
    if (where.respelled)
        return shown(entry) + " is in a folder whose name differs only in case from an earlier "
                              "entry's";
    if (where.argument.empty())
        return shown(entry) + " can't be packed again under that name and type";
    return {};
}

void note_placement(const char* image_path, const entry_text& entry, const planned_file& file,
                    const char* path) {
    std::string reasons;
    if (file.absolute)
        reasons += "; its name is absolute";
    if (file.dots)
        reasons += "; its name holds . or .. as a folder";
    if (file.renamed)
        reasons += "; Windows can't hold its name as a file";
    if (!reasons.empty())
        warn_with_reason(image_path,
                         shown(entry) + " is written as " + path + reasons.replace(0, 1, ":"));
}

// One walk, which checks the whole image, gives every entry.
unpack_plan read_entries(image_reader& reader, const char* image_path, const entry_walk& start) {
    unpack_plan plan;
    entry_walk walk = start;
    walk_all(reader, image_path, walk, [&](const image_entry& entry) {
        planned_file file;
        file.offset = entry.offset + ENTRY_HEADER_SIZE;
        file.size = entry.size;
        file.text = static_cast<std::uint32_t>(plan.texts.size());
        plan.files.push_back(file);
        plan.texts.append(entry.name).push_back('\0');
        plan.texts.append(entry.type).push_back('\0');
    });
    plan.prefix = walk.first_header;
    return plan;
}

// Gives each entry whose data the stream kept apart that file. Where one
// fits no entry, which the walk that kept them rules out, all go back into
// the image's copy, as it must then be read whole.
void take_kept_apart(unpack_plan& plan, image_reader& reader, spooled_stream& spooled) {
    std::vector<std::size_t> holders;
    std::size_t i = 0;
    for (const kept_apart& data : spooled.apart) {
        while (i < plan.files.size() && plan.files[i].offset < data.offset)
            ++i;
        if (i == plan.files.size() || plan.files[i].offset != data.offset ||
            plan.files[i].size != data.size)
            break;
        holders.push_back(i);
    }
    if (holders.size() == spooled.apart.size()) {
        for (std::size_t k = 0; k < holders.size(); ++k)
            plan.files[holders[k]].apart = spooled.apart[k].fd;
        return;
    }
    stream_failure failure;
    if (!put_back(reader.fd, spooled, failure))
        fail_in_temporary_folder(failure.spool_error);
}

// Room kept for the image's path, which rebuild.sh is given only when it
// runs: as long as most systems let a path be.
constexpr std::uint64_t IMAGE_PATH_ROOM = 4096;

// Whether `exec orv-mkfs OUT FILE...` would pass the system's limits on a
// command line, where the kernel would refuse it.
bool over_argument_limits(const unpack_plan& plan) {
    const argument_limits limits = argument_limits_now();
    std::uint64_t total = sizeof "orv-mkfs" + IMAGE_PATH_ROOM + 1 + 2 * sizeof(char*);
    for (std::size_t i = BUILTIN_COMPONENT_COUNT; i < plan.files.size(); ++i) {
        total += std::strlen(argument_of(plan, i)) + 1 + sizeof(char*);
    }
    return total > limits.total;
}

// Every path, decided before anything is written, with the name that the
// script gives each file, and why there can be no script, if there can't.
void place_files(unpack_plan& plan, const path_rules& rules) {
    path_plan paths = start_plan(rules);
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        reserve_folders(paths, text_of(plan, i).name, text_of(plan, i).type);
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const entry_text entry = text_of(plan, i);
        const placement where = place_entry(paths, entry.name, entry.type);
        planned_file& file = plan.files[i];
        file.absolute = where.absolute;
        file.dots = where.dots;
        file.renamed = where.renamed;
        if (plan.no_script.empty())
            plan.no_script = not_packable(entry, where);
        file.path = static_cast<std::uint32_t>(plan.paths.size());
        plan.paths.append(where.path).push_back('\0');
        file.argument = file.path;
        if (!where.argument.empty() && where.argument != where.path) {
            file.argument = static_cast<std::uint32_t>(plan.paths.size());
            plan.paths.append(where.argument).push_back('\0');
        }
    }
    if (plan.files.size() <= BUILTIN_COMPONENT_COUNT && plan.no_script.empty())
        plan.no_script = "the image holds no entry after the eight fixed components";
    if (plan.no_script.empty() && over_argument_limits(plan))
        plan.no_script = "its " + std::to_string(plan.files.size() - BUILTIN_COMPONENT_COUNT) +
                         " files would pass the system's limit on the length of a command line";
}

// The entries that the patterns and excludes take, by their paths.
void choose_files(unpack_plan& plan, selection& chosen) {
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        plan.files[i].wanted = is_chosen(chosen, path_of(plan, i));
}

// A line for each entry taken whose path had to change.
void note_placements(const unpack_plan& plan, const char* image_path) {
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        if (plan.files[i].wanted)
            note_placement(image_path, text_of(plan, i), plan.files[i], path_of(plan, i));
}

// The folder as it was given, or -1 where there is none yet: anything but a
// folder is refused, and left as it is.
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
    return opened.fd;
}

// A folder this run made is opened again by name: one swapped in between
// holds what this run never wrote, and is refused rather than written into.
void refuse_unless_empty(int folder, const std::string& path) {
    bool empty = false;
    if (int error = folder_is_empty(folder, empty))
        fail_with_path(path, error);
    if (!empty)
        fail_with_reason(path, "is not the folder this run made");
}

// The folder and the parents it lacks, as mkdir -p makes them.
int make_new_folder(const char* folder, const path_rules& rules) {
    const std::string path(folder);
    for (std::size_t at = 1; at < path.size(); ++at) {
        if (!has_separator(path.substr(at, 1), rules) ||
            has_separator(path.substr(at - 1, 1), rules))
            continue;
        const std::string parent = path.substr(0, at);
        int error = make_folder(parent.c_str());
        if (error != 0 && error != EEXIST)
            fail_with_path(parent, error);
    }
    if (int error = make_folder(folder))
        fail_with_path(folder, error);
    opened_file opened = open_folder(folder);
    if (opened.error != 0)
        fail_with_path(folder, opened.error);
    refuse_unless_empty(opened.fd, folder);
    return opened.fd;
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
    warn_with_reason(inside(cursor.root_path, path), kind == name_kind::link
                                                         ? "is a link, not a folder; left alone"
                                                         : "is not a folder; left alone");
    return folder_state::refused;
}

// Opens the folders that hold `parts`' file, making those not yet there;
// returns the one that holds the file, or -1 where one is refused.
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
            close_file(cursor.fd);
        cursor.fd = next.fd;
        cursor.key = sub;
        path += '/';
    }
    return cursor.fd;
}

// An entry's file being written, and its name for a failure line, made
// only if one is needed.
struct output_file {
    int fd;
    const char* root_path;
    std::string_view path;
};

[[noreturn]] void fail_writing(const output_file& out, int error) {
    fail_with_path(inside(out.root_path, out.path), error);
}

void write_out(const output_file& out, const unsigned char* data, std::size_t length) {
    if (int error = write_all(out.fd, data, length).error)
        fail_writing(out, error);
}

void load_or_fail(image_reader& reader, const char* image_path, std::uint64_t offset,
                  std::size_t length) {
    image_fault fault;
    if (!load_block(reader, offset, length, fault))
        fail_with_fault(reader, image_path, fault);
}

// A small file from the reader's block, loaded whole so that one read of
// the image serves the small files after it too.
static_assert(KERNEL_COPY_MIN <= READ_WINDOW_SIZE, "a small file fits the reader's block");
void copy_from_block(image_reader& reader, const char* image_path, std::uint64_t offset,
                     std::uint64_t size, const output_file& out) {
    auto& block = reader.block;
    if (offset < block.start || offset + size > block.start + block.used) {
        auto length = static_cast<std::size_t>(
            std::min<std::uint64_t>(block.bytes.size(), reader.length - offset));
        load_or_fail(reader, image_path, offset, length);
    }
    write_out(out, block.bytes.data() + (offset - block.start), static_cast<std::size_t>(size));
}

// The image's bytes from `offset` into `out`: small files from the reader's
// block, larger ones inside the kernel where it can, and whatever that
// leaves through the block.
void copy_out(image_reader& reader, const char* image_path, std::uint64_t offset,
              std::uint64_t size, const output_file& out) {
    if (size < KERNEL_COPY_MIN) {
        copy_from_block(reader, image_path, offset, size, out);
        return;
    }
    start_output(out.fd);
    std::uint64_t done = copy_range_at(reader.fd, offset, out.fd, size).moved;
    release_reservation(out.fd);
    while (done < size) {
        auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(size - done, reader.block.bytes.size()));
        load_or_fail(reader, image_path, offset + done, n);
        write_out(out, reader.block.bytes.data(), n);
        done += n;
    }
}

// Where an entry's bytes go: to its new file, or, where --overwrite
// replaces one, to a draft beside it that is renamed over it once whole, so
// that a stopped run leaves the old file or the new one.
struct output_target {
    int fd = -1;         // -1: the entry is not written, unless it is `linked`
    bool linked = false; // the file kept apart is there, whole
    int folder = -1;
    std::string leaf;  // the file's name in `folder`
    std::string draft; // the draft's name there, or empty
};

// The draft being written, which a failure on the way out removes: the
// file it was to replace stays as it was.
struct pending_draft {
    int folder = -1;
    std::string name;
};
pending_draft draft_in_flight;

void remove_draft_in_flight() {
    if (!draft_in_flight.name.empty())
        remove_at(draft_in_flight.folder, draft_in_flight.name.c_str());
}

// A new file for the entry at `name` in the folder: the one kept apart,
// given that name where it can be (EEXIST where the name is taken), else
// one made to copy into.
int make_entry_file(output_target& target, const char* name, int apart) {
    int error = apart >= 0 ? link_unnamed(apart, target.folder, name) : EOPNOTSUPP;
    target.linked = error == 0;
    if (error == 0 || error == EEXIST)
        return error;
    // Another file system beneath the folder, or none that can name it.
    opened_file out = create_new_at(target.folder, name);
    target.fd = out.fd;
    return out.error;
}

output_target start_replacement(output_target target, const std::string& shown_path, int apart) {
    static const bool registered = std::atexit(remove_draft_in_flight) == 0;
    (void)registered;
    for (unsigned n = 1;; ++n) {
        const std::string draft = ".orv-lsfs-" + std::to_string(n) + ".new";
        const int error = make_entry_file(target, draft.c_str(), apart);
        if (error == EEXIST)
            continue;
        if (error != 0)
            fail_with_path(shown_path, error);
        target.draft = draft;
        draft_in_flight = {target.folder, draft};
        return target;
    }
}

// What is already at an entry's path: a file is kept with a line, or, with
// --overwrite, replaced; anything else is left alone with a line.
output_target take_existing(folder_cursor& cursor, output_target target, const char* path,
                            int apart) {
    const std::string shown_path = inside(cursor.root_path, path);
    name_kind kind = name_kind::none;
    if (int error = kind_at(target.folder, target.leaf.c_str(), kind))
        fail_with_path(shown_path, error);
    if (kind == name_kind::file && cursor.overwrite)
        return start_replacement(target, shown_path, apart);
    cursor.kept = true;
    warn_with_reason(shown_path, kind == name_kind::link     ? "is a link; left alone"
                                 : kind == name_kind::folder ? "is a folder; left alone"
                                 : kind == name_kind::file
                                     ? "is already there; kept (--overwrite replaces it)"
                                     : "is not a regular file; left alone");
    return target;
}

output_target create_file(folder_cursor& cursor, const char* path, const path_rules& rules,
                          int apart) {
    output_target target;
    if (!has_separator(path, rules)) {
        target.folder = cursor.root;
        target.leaf = path;
    } else {
        std::vector<std::string> parts = path_parts(path, rules);
        target.folder = enter_folders(cursor, parts, rules);
        target.leaf = std::move(parts.back());
    }
    if (target.folder < 0)
        return target;
    const int error = make_entry_file(target, target.leaf.c_str(), apart);
    if (error == EEXIST)
        return take_existing(cursor, target, path, apart);
    if (error != 0)
        fail_with_path(inside(cursor.root_path, path), error);
    return target;
}

void close_output(const folder_cursor& cursor, const output_target& out, const char* path) {
    if (out.fd >= 0)
        if (int error = close_file(out.fd))
            fail_with_path(inside(cursor.root_path, path), error);
    if (out.draft.empty())
        return;
    if (int error = rename_at(out.folder, out.draft.c_str(), out.leaf.c_str()))
        fail_with_path(inside(cursor.root_path, path), error);
    draft_in_flight = {};
}

// A file kept apart, copied where it could not be given its entry's name.
void copy_kept_apart(int apart, std::uint64_t size, const output_file& out) {
    static std::array<unsigned char, READ_WINDOW_SIZE> piece;
    start_output(out.fd);
    std::uint64_t done = copy_range_at(apart, 0, out.fd, size).moved;
    release_reservation(out.fd);
    while (done < size) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, piece.size()));
        const moved_bytes got = read_at(apart, done, piece.data(), n);
        if (got.error != 0 || got.count < n)
            fail_writing(out, got.error != 0 ? got.error : EIO);
        write_out(out, piece.data(), n);
        done += n;
    }
}

// The image's bytes that a file holds: `size` of them from `offset`, or
// those of the file kept apart where `apart` is one.
struct file_data {
    std::uint64_t offset;
    std::uint64_t size;
    int apart;
};

// Writes the file, printing `line` (where there is one) once it is made.
void write_file(folder_cursor& cursor, image_reader& reader, const char* image_path,
                const char* path, const file_data& data, const path_rules& rules,
                const std::string& line) {
    const output_target out = create_file(cursor, path, rules, data.apart);
    if (out.fd < 0 && !out.linked)
        return;
    if (!line.empty())
        print_line(line, true);
    const output_file to = {out.fd, cursor.root_path, path};
    if (!out.linked && data.apart >= 0)
        copy_kept_apart(data.apart, data.size, to);
    else if (!out.linked)
        copy_out(reader, image_path, data.offset, data.size, to);
    close_output(cursor, out, path);
    if (data.apart >= 0)
        if (int error = close_file(data.apart))
            fail_with_path(inside(cursor.root_path, path), error);
}

// The script is written in pieces of about this many bytes.
constexpr std::size_t SCRIPT_PIECE = 64 * 1024;

// What rebuild.sh holds until the unpack is done, however it ends: a script
// that fails, rather than one that packs what is there so far.
constexpr std::string_view UNFINISHED_SCRIPT =
    "#!/bin/sh\n"
    "echo 'rebuild.sh: the unpack that made this folder did not finish' >&2\n"
    "exit 1\n";

// rebuild.sh is written whole beside its name and renamed over it, so that
// whatever stops a run, a disk that fills or a file-size limit among them,
// leaves the script whole or as it was: a prefix of one may still run.
struct script_draft {
    const folder_cursor& cursor;
    int fd;
};

[[noreturn]] void fail_drafting(const script_draft& draft, int error) {
    remove_at(draft.cursor.root, SCRIPT_DRAFT);
    fail_with_path(inside(draft.cursor.root_path, SCRIPT_FILE), error);
}

script_draft start_draft(const folder_cursor& cursor) {
    opened_file out = create_new_at(cursor.root, SCRIPT_DRAFT);
    if (out.error != 0)
        fail_with_path(inside(cursor.root_path, SCRIPT_DRAFT), out.error);
    return {cursor, out.fd};
}

void write_draft(const script_draft& draft, std::string_view text) {
    if (int error = write_all(draft.fd, text.data(), text.size()).error)
        fail_drafting(draft, error);
}

void put_draft_in_place(const script_draft& draft) {
    if (int error = close_file(draft.fd))
        fail_drafting(draft, error);
    if (int error = rename_at(draft.cursor.root, SCRIPT_DRAFT, SCRIPT_FILE))
        fail_drafting(draft, error);
}

void put_unfinished_script(const folder_cursor& cursor) {
    const script_draft draft = start_draft(cursor);
    write_draft(draft, UNFINISHED_SCRIPT);
    put_draft_in_place(draft);
}

// One file to a line, each line ending in a backslash, up to the end of the
// script: a line added at the end adds a file.
void put_script(const folder_cursor& cursor, const unpack_plan& plan) {
    const script_draft draft = start_draft(cursor);
    std::string text = script_head();
    for (std::size_t i = BUILTIN_COMPONENT_COUNT; i < plan.files.size(); ++i) {
        text += "    " + shell_quoted(argument_of(plan, i)) + " \\\n";
        if (text.size() >= SCRIPT_PIECE || i + 1 == plan.files.size()) {
            write_draft(draft, text);
            text.clear();
        }
    }
    put_draft_in_place(draft);
}

// Writes each entry wanted, with its line.
void write_entries(folder_cursor& cursor, image_reader& reader, const char* image_path,
                   const unpack_plan& plan, const path_rules& rules) {
    std::string line;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        if (!plan.files[i].wanted)
            continue;
        const entry_text entry = text_of(plan, i);
        const char* path = path_of(plan, i);
        line.assign(path).append(1, ' ').append(entry.name).append(1, ' ').append(entry.type);
        const planned_file& file = plan.files[i];
        write_file(cursor, reader, image_path, path, {file.offset, file.size, file.apart}, rules,
                   line);
    }
}

// Whether rebuild.sh may be written: where one is there already, only with
// --overwrite, and never over a link or a folder.
bool script_may_go(folder_cursor& cursor) {
    const std::string shown_path = inside(cursor.root_path, SCRIPT_FILE);
    name_kind kind = name_kind::none;
    if (int error = kind_at(cursor.root, SCRIPT_FILE, kind))
        fail_with_path(shown_path, error);
    if (kind == name_kind::none || (kind == name_kind::file && cursor.overwrite))
        return true;
    cursor.kept = true;
    warn_with_reason(shown_path, kind == name_kind::file
                                     ? "is already there; kept (--overwrite replaces it)"
                                     : "is not a regular file; left alone");
    return false;
}

// The script, or where it can't pack the image, the line that says why.
void finish_script(folder_cursor& cursor, const char* image_path, const unpack_plan& plan,
                   bool script) {
    if (script && cursor.kept) {
        // The files kept would pack another image.
        if (int error = remove_at(cursor.root, SCRIPT_FILE))
            fail_with_path(inside(cursor.root_path, SCRIPT_FILE), error);
        warn_with_reason(image_path, "no rebuild.sh: files that were already there were kept");
    } else if (script) {
        put_script(cursor, plan);
    } else if (!plan.no_script.empty()) {
        warn_with_reason(image_path, "no rebuild.sh: " + plan.no_script);
    }
}

} // namespace

std::string inside(std::string_view folder, std::string_view path) {
    std::string joined(folder);
    if (!joined.empty() && joined.back() != '/')
        joined.push_back('/');
    return joined.append(path);
}

// Entries from this size on are kept apart: smaller ones cost about as
// much to copy as to name.
constexpr std::uint32_t KEPT_APART_MIN = 1 << 20;

apart_maker apart_files_for(const char* folder) {
    // The first call finds the folder, or its nearest parent that is there;
    // where that gives no file, none is asked for again.
    struct place {
        std::string near;
        bool known = false;
        bool none = false;
        std::uint64_t left = 0; // files it may still open
    };
    auto where = std::make_shared<place>();
    where->near = folder;
    // Most descriptors stay for the unpack itself, under a low limit too.
    where->left = std::min<std::uint64_t>(MAX_KEPT_APART, open_files_limit() / 8);
    return [where](std::uint32_t size) {
        while (size >= KEPT_APART_MIN && where->left > 0 && !where->none) {
            std::string& near = where->near;
            opened_file made = open_unnamed(near.empty() ? "." : near.c_str());
            if (made.error == 0) {
                where->known = true;
                --where->left;
                return made.fd;
            }
            where->none = where->known || made.error != ENOENT || near.empty() || near == "/";
            const std::size_t cut = near.find_last_of('/', near.find_last_not_of('/'));
            near = cut == std::string::npos ? "" : cut == 0 ? "/" : near.substr(0, cut);
        }
        return -1;
    };
}

selection start_selection(const unpack_options& options) {
    return {options, std::vector<bool>(options.patterns.size(), false)};
}

bool is_chosen(selection& chosen, std::string_view path) {
    const std::vector<std::string_view>& patterns = chosen.options.patterns;
    bool wanted = patterns.empty();
    for (std::size_t k = 0; k < patterns.size(); ++k) {
        if (pattern_matches(patterns[k], path)) {
            chosen.matched[k] = true;
            wanted = true;
        }
    }
    for (std::string_view exclude : chosen.options.excludes)
        wanted = wanted && !pattern_matches(exclude, path);
    return wanted;
}

int report_unmatched(const char* image_path, const selection& chosen) {
    int status = 0;
    for (std::size_t k = 0; k < chosen.matched.size(); ++k) {
        if (!chosen.matched[k]) {
            warn_with_reason(image_path,
                             "no entry matches " + std::string(chosen.options.patterns[k]));
            status = 1;
        }
    }
    return status;
}

int unpack(const char* image_path, image_reader& reader, const entry_walk& start,
           const char* folder, const unpack_options& options, spooled_stream* spooled) {
    const path_rules rules = host_rules();
    unpack_plan plan = read_entries(reader, image_path, start);
    if (spooled != nullptr)
        take_kept_apart(plan, reader, *spooled);
    folder_cursor cursor;
    cursor.root_path = folder;
    cursor.overwrite = options.overwrite;
    cursor.root = open_existing_folder(folder);
    place_files(plan, rules);
    selection chosen = start_selection(options);
    choose_files(plan, chosen);
    note_placements(plan, image_path);
    const auto wanted = [](const planned_file& file) { return file.wanted; };
    // Packed again, some of the entries would make another image.
    const bool every = std::all_of(plan.files.begin(), plan.files.end(), wanted);
    if (!std::any_of(plan.files.begin(), plan.files.end(), wanted)) {
        if (cursor.root >= 0)
            close_file(cursor.root);
        return report_unmatched(image_path, chosen);
    }
    if (cursor.root < 0)
        cursor.root = make_new_folder(folder, rules);
    cursor.fd = cursor.root;

    // Made before any entry, so that none can take their place where the
    // file system folds names in ways the plan does not know.
    const bool script = every && plan.no_script.empty() && script_may_go(cursor);
    if (script)
        put_unfinished_script(cursor);
    if (every)
        write_file(cursor, reader, image_path, SHELL_FILE, {0, plan.prefix, -1}, rules, {});
    write_entries(cursor, reader, image_path, plan, rules);
    fail_if_changed(reader, image_path);
    if (every)
        finish_script(cursor, image_path, plan, script);
    if (cursor.fd != cursor.root)
        close_file(cursor.fd);
    close_file(cursor.root);
    const int unmatched = report_unmatched(image_path, chosen);
    return cursor.kept ? 1 : unmatched;
}

std::vector<std::string> unpack_paths(image_reader& reader, const char* image_path,
                                      const entry_walk& start) {
    unpack_plan plan = read_entries(reader, image_path, start);
    place_files(plan, host_rules());
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        paths.emplace_back(path_of(plan, i));
    return paths;
}

std::vector<std::uint64_t> entries_unpacked_to(image_reader& reader, const char* image_path,
                                               const entry_walk& start, std::string_view path) {
    unpack_plan plan = read_entries(reader, image_path, start);
    const path_rules rules = host_rules();
    place_files(plan, rules);
    const std::vector<std::string> wanted = parts_inside(path, rules);
    std::vector<std::uint64_t> numbers;
    if (wanted.empty())
        return numbers;
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        if (parts_inside(numbered(text_of(plan, i).name, text_of(plan, i).type, 0), rules) ==
            wanted)
            numbers.push_back(i + 1);
    if (numbers.size() > 1)
        return numbers;
    numbers.clear();
    for (std::size_t i = 0; i < plan.files.size() && numbers.empty(); ++i)
        if (parts_inside(path_of(plan, i), rules) == wanted)
            numbers.push_back(i + 1);
    return numbers;
}
