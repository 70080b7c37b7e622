// orv-lsfs -x: the image is checked whole and every path planned before the
// folder is made or the first byte written. Each file is then created
// exclusively in a folder held open, never through a link, so that nothing
// planted in the folder meanwhile can send a byte outside it.
#include "unpack/unpack.h"

#include "common/fail.h"
#include "common/file.h"
#include "common/kernel_copy.h"
#include "common/output.h"
#include "image/difference.h"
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

// A rebuild.sh that the folder held when the run started.
struct script_found {
    name_kind kind = name_kind::none;
    script_reading reading = script_reading::not_ours;
    std::unordered_set<std::string> packs; // by path_key: the files it packs
    std::string text;                      // where it reads as one of this tool's
};

// The folder files are being written to, kept open from one file to the
// next, the folders met so far, and what was found there.
struct folder_cursor {
    std::string root_path;
    int root = -1;
    int fd = -1;
    std::string key; // of `fd`, relative to the root, ending in '/'
    const path_rules* rules = nullptr;
    // Each folder by its key: true where this run made it, false where it
    // was there; a folder refused (a link, a file) is in `refused`.
    std::unordered_map<std::string, bool> made;
    std::unordered_set<std::string> refused;
    bool overwrite = false;
    bool kept = false; // something already there was left as it was
    script_found script;
    // rebuild.sh is the script that fails, put there by this run: before
    // any entry, or where a file the script found packs was to be written.
    bool unfinished = false;
    bool spoiled = false; // the latter
    // The plan's paths that are named as --overwrite's drafts are, by
    // path_key: no draft left by a stopped run is looked for there.
    std::unordered_set<std::string> draft_like;
    file_identity image;
    bool root_made = false; // this run made the folder
};

// A path inside the folder as the file system finds it, joined by '/' and
// folded: what two spellings of one file share.
std::string path_key(std::string_view path, const path_rules& rules) {
    std::string key;
    for (const std::string& part : parts_inside(path, rules))
        key += (key.empty() ? "" : "/") + part;
    return folded(std::move(key), rules);
}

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

// The folder that `folder` names, without the trailing separators and "."
// parts that name it too: a link named with them is still the link, and a
// folder is made as if they were not there.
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

// The folder as it was given, or -1 where there is none yet: anything but a
// folder is refused, and left as it is.
int open_existing_folder(const char* folder, const std::string& path) {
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
int make_new_folder(const std::string& path, const path_rules& rules) {
    const char* folder = path.c_str();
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

// The image's bytes that a file holds: `size` of them from `offset`, or
// those of the file kept apart where `apart` is one; `number` is the
// entry's (0 for the shell).
struct file_data {
    std::uint64_t offset;
    std::uint64_t size;
    int apart;
    std::uint64_t number;
};

// Where an entry's bytes go: to its new file, or, where --overwrite
// replaces one, to a draft beside it that is renamed over it once whole, so
// that a stopped run leaves the old file or the new one.
struct output_target {
    int fd = -1;         // -1: the entry is not written, unless it is `linked`
    bool linked = false; // the file kept apart is there, whole
    int folder = -1;
    std::string key;   // the folder's, as `folder_cursor::key` has it
    std::string leaf;  // the file's name in `folder`
    std::string draft; // the draft's name there, or empty
    bool same = false; // a file there holds the entry's bytes, and stays
};

// The draft being written, which a failure on the way out removes: the
// file it was to replace stays as it was. Kept where the exit handler
// finds it.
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

// --overwrite's draft for entry `number` (0 for shell.bin), in its file's
// folder: one name per entry, so that the next run that writes the entry
// knows a draft that a stopped run left as its own.
std::string draft_name(std::uint64_t number) {
    return ".orv-lsfs-" + std::to_string(number) + ".new";
}

bool is_draft_name(std::string_view name) {
    constexpr std::string_view START = ".ORV-LSFS-", END = ".NEW";
    const std::string upper = upper_case_name(std::string(name));
    if (upper.size() <= START.size() + END.size() || upper.compare(0, START.size(), START) != 0 ||
        upper.compare(upper.size() - END.size(), END.size(), END) != 0)
        return false;
    const std::string number = upper.substr(START.size(), upper.size() - START.size() - END.size());
    return number.find_first_not_of("0123456789") == std::string::npos;
}

// Whether `name` in the target's folder is a draft that a stopped run left:
// a regular file, at no path of this image's, and not the image.
bool is_left_draft(const folder_cursor& cursor, const output_target& target,
                   const std::string& name) {
    if (cursor.draft_like.count(folded(target.key + name, *cursor.rules)) != 0)
        return false;
    const opened_file in = open_input_at(target.folder, name.c_str());
    if (in.error != 0)
        return false;
    file_status status;
    const bool left = status_of(in.fd, status) == 0 && status.regular &&
                      !same_file(status.identity, cursor.image);
    (void)close_file(in.fd); // only looked at
    return left;
}

// A draft that a stopped --overwrite left of the entry, where the folder
// was there before this run: the entry is written whole without it.
void remove_left_draft(const folder_cursor& cursor, const output_target& target,
                       std::uint64_t number) {
    const bool made = target.key.empty() ? cursor.root_made : cursor.made.at(target.key);
    const std::string draft = draft_name(number);
    name_kind kind = name_kind::none;
    if (!made && kind_at(target.folder, draft.c_str(), kind) == 0 && kind == name_kind::file &&
        is_left_draft(cursor, target, draft))
        (void)remove_at(target.folder, draft.c_str()); // where it can't be, it stays
}

output_target start_replacement(const folder_cursor& cursor, output_target target,
                                const std::string& shown_path, int apart, std::uint64_t number) {
    static const bool registered = std::atexit(remove_draft_in_flight) == 0;
    (void)registered;
    std::string draft = draft_name(number);
    int error = make_entry_file(target, draft.c_str(), apart);
    if (error == EEXIST && is_left_draft(cursor, target, draft) &&
        remove_at(target.folder, draft.c_str()) == 0)
        error = make_entry_file(target, draft.c_str(), apart);
    // Past the entries' own numbers, where something else holds that name.
    for (std::uint64_t n = cursor.draft_like.size() + number + 1; error == EEXIST; ++n) {
        draft = draft_name(UINT32_MAX + n);
        error = make_entry_file(target, draft.c_str(), apart);
    }
    if (error != 0)
        fail_with_path(shown_path, error);
    target.draft = draft;
    draft_in_flight = {target.folder, draft};
    return target;
}

// What a line says of something at a file's path that is left alone.
const char* left_alone(name_kind kind) {
    return kind == name_kind::link     ? "is a link; left alone"
           : kind == name_kind::folder ? "is a folder; left alone"
           : kind == name_kind::file   ? "is already there; kept (--overwrite replaces it)"
                                       : "is not a regular file; left alone";
}

// Whether the file `name` in the folder holds exactly the entry's bytes.
bool holds_entry(const output_target& target, image_reader& reader, const char* image_path,
                 const file_data& data) {
    const opened_file in = open_input_at(target.folder, target.leaf.c_str());
    if (in.error != 0)
        return false;
    file_status status;
    int error = status_of(in.fd, status);
    bool same = error == 0 && status.regular && status.size == data.size;
    if (same) {
        const byte_source entry = data.apart >= 0
                                      ? byte_source{nullptr, image_path, data.apart, 0}
                                      : byte_source{&reader, image_path, -1, data.offset};
        same = first_difference(entry, {nullptr, image_path, in.fd, 0}, data.size, error) ==
                   data.size &&
               error == 0;
    }
    (void)close_file(in.fd); // only read
    return same;
}

// What is already at an entry's path: a file that holds its bytes stays,
// one that holds others is kept with a line, or, with --overwrite,
// replaced; anything else is left alone with a line.
output_target take_existing(folder_cursor& cursor, image_reader& reader, const char* image_path,
                            output_target target, const char* path, const file_data& data) {
    const std::string shown_path = inside(cursor.root_path, path);
    name_kind kind = name_kind::none;
    if (int error = kind_at(target.folder, target.leaf.c_str(), kind))
        fail_with_path(shown_path, error);
    target.same = kind == name_kind::file && holds_entry(target, reader, image_path, data);
    if (target.same)
        return target;
    if (kind == name_kind::file && cursor.overwrite)
        return start_replacement(cursor, target, shown_path, data.apart, data.number);
    cursor.kept = true;
    warn_with_reason(shown_path, left_alone(kind));
    return target;
}

// The script that fails, written whole beside rebuild.sh and renamed over
// it, as the script proper is.
void put_unfinished_script(folder_cursor& cursor);

// Whether the rebuild.sh that the run found packs the file at `path`, so
// that writing it would make that script pack another image.
bool script_packs(const folder_cursor& cursor, std::string_view path) {
    const script_found& script = cursor.script;
    if (cursor.unfinished || script.reading == script_reading::not_ours ||
        script.reading == script_reading::unfinished)
        return false;
    return script.reading == script_reading::edited ||
           script.packs.count(path_key(path, *cursor.rules)) != 0;
}

// Before a file the found script packs is written: the script that fails.
void before_writing(folder_cursor& cursor, std::string_view path) {
    if (!script_packs(cursor, path))
        return;
    put_unfinished_script(cursor);
    cursor.spoiled = true;
}

output_target create_file(folder_cursor& cursor, image_reader& reader, const char* image_path,
                          const char* path, const path_rules& rules, const file_data& data) {
    output_target target;
    if (!has_separator(path, rules)) {
        target.folder = cursor.root;
        target.leaf = path;
    } else {
        std::vector<std::string> parts = path_parts(path, rules);
        target.folder = enter_folders(cursor, parts, rules);
        target.key = cursor.key;
        target.leaf = std::move(parts.back());
    }
    if (target.folder < 0)
        return target;
    name_kind kind = name_kind::none;
    if (script_packs(cursor, path) && kind_at(target.folder, target.leaf.c_str(), kind) == 0 &&
        kind == name_kind::none)
        before_writing(cursor, path);
    const int error = make_entry_file(target, target.leaf.c_str(), data.apart);
    if (error == EEXIST)
        return take_existing(cursor, reader, image_path, target, path, data);
    if (error != 0)
        fail_with_path(inside(cursor.root_path, path), error);
    remove_left_draft(cursor, target, data.number);
    return target;
}

void close_output(folder_cursor& cursor, const output_target& out, const char* path) {
    if (out.fd >= 0)
        if (int error = close_file(out.fd))
            fail_with_path(inside(cursor.root_path, path), error);
    if (out.draft.empty())
        return;
    before_writing(cursor, path);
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

// Writes the file, printing `line` (where there is one) once it is made.
void write_file(folder_cursor& cursor, image_reader& reader, const char* image_path,
                const char* path, const file_data& data, const path_rules& rules,
                const std::string& line) {
    const output_target out = create_file(cursor, reader, image_path, path, rules, data);
    if (!line.empty() && (out.fd >= 0 || out.linked || out.same))
        print_line(line, true);
    if (out.fd < 0 && !out.linked) {
        if (data.apart >= 0)
            (void)close_file(data.apart); // not needed: nothing was written from it
        return;
    }
    const output_file to = {out.fd, cursor.root_path.c_str(), path};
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
    // A draft that a stopped run left, which the checks before the first
    // write found to be a file: the name is this tool's own.
    if (out.error == EEXIST && remove_at(cursor.root, SCRIPT_DRAFT) == 0)
        out = create_new_at(cursor.root, SCRIPT_DRAFT);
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

void put_unfinished_script(folder_cursor& cursor) {
    const script_draft draft = start_draft(cursor);
    write_draft(draft, UNFINISHED_SCRIPT);
    put_draft_in_place(draft);
    cursor.unfinished = true;
}

// One file to a line, each line ending in a backslash, up to the end of the
// script: a line added at the end adds a file.
std::string script_line(const char* argument) {
    return "    " + shell_quoted(argument) + " \\\n";
}

// The whole script, to compare with one that is there.
std::string script_text(const unpack_plan& plan) {
    std::string text = script_head();
    for (std::size_t i = BUILTIN_COMPONENT_COUNT; i < plan.files.size(); ++i)
        text += script_line(argument_of(plan, i));
    return text;
}

void put_script(const folder_cursor& cursor, const unpack_plan& plan) {
    const script_draft draft = start_draft(cursor);
    std::string text = script_head();
    for (std::size_t i = BUILTIN_COMPONENT_COUNT; i < plan.files.size(); ++i) {
        text += script_line(argument_of(plan, i));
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
        write_file(cursor, reader, image_path, path, {file.offset, file.size, file.apart, i + 1},
                   rules, line);
    }
}

// A script larger than this is not read: it is taken to pack any file.
constexpr std::uint64_t SCRIPT_READ_MOST = 256 * 1024 * 1024;

// The whole of the file `name` in the folder, read without following a
// link; false where it can't be read or is larger than `most`.
bool read_whole_at(int folder, const char* name, std::uint64_t most, std::string& text,
                   int& error) {
    const opened_file in = open_input_at(folder, name);
    error = in.error;
    if (error != 0)
        return false;
    file_status status;
    error = status_of(in.fd, status);
    bool whole = error == 0 && status.regular && status.size <= most;
    if (whole) {
        text.resize(static_cast<std::size_t>(status.size));
        const moved_bytes got = read_at(in.fd, 0, &text[0], text.size());
        error = got.error;
        whole = error == 0 && got.count == text.size();
    }
    (void)close_file(in.fd); // only read
    return whole;
}

// The rebuild.sh that the folder holds, and the files it packs.
script_found find_script(const folder_cursor& cursor, const path_rules& rules) {
    script_found found;
    const std::string shown_path = inside(cursor.root_path, SCRIPT_FILE);
    if (int error = kind_at(cursor.root, SCRIPT_FILE, found.kind))
        fail_with_path(shown_path, error);
    if (found.kind != name_kind::file)
        return found;
    std::string text;
    int error = 0;
    std::vector<std::string> files;
    if (read_whole_at(cursor.root, SCRIPT_FILE, SCRIPT_READ_MOST, text, error))
        found.reading =
            text == UNFINISHED_SCRIPT ? script_reading::unfinished : read_script(text, files);
    else if (error != 0)
        fail_with_path(shown_path, error);
    else
        found.reading = script_reading::edited;
    if (found.reading != script_reading::files)
        return found;
    found.text = std::move(text);
    found.packs.insert(path_key(SHELL_FILE, rules));
    for (const builtin_component& component : builtin_components)
        found.packs.insert(path_key(component.host_path, rules));
    for (const std::string& file : files)
        found.packs.insert(path_key(file, rules));
    return found;
}

// The draft of rebuild.sh goes where a stopped run may have left one: a
// file there is replaced, anything else stops the run before it writes.
void check_draft_place(const folder_cursor& cursor) {
    name_kind kind = name_kind::none;
    const std::string shown_path = inside(cursor.root_path, SCRIPT_DRAFT);
    if (int error = kind_at(cursor.root, SCRIPT_DRAFT, kind))
        fail_with_path(shown_path, error);
    if (kind == name_kind::none || kind == name_kind::file)
        return;
    fail_with_reason(shown_path, std::string(kind == name_kind::link     ? "is a link"
                                             : kind == name_kind::folder ? "is a folder"
                                                                         : "is not a file") +
                                     ", where rebuild.sh is drafted; remove it and unpack again");
}

// Whether the path inside the folder reaches its file through a link, its
// last part included.
bool through_link(const std::string& root_path, std::string_view path, const path_rules& rules) {
    std::string prefix;
    for (const std::string& part : path_parts(path, rules)) {
        prefix += (prefix.empty() ? "" : "/") + part;
        std::string text;
        if (read_link(inside(root_path, prefix).c_str(), text) == 0)
            return true;
    }
    return false;
}

// No file that the run writes or replaces may be the image it reads: where
// one is, nothing is written.
void refuse_writing_over_image(const folder_cursor& cursor, const char* image_path,
                               const unpack_plan& plan, bool every, const path_rules& rules) {
    const auto check = [&](const char* path) {
        file_status there;
        const std::string full = inside(cursor.root_path, path);
        if (status_by_path(full.c_str(), there) == 0 && same_file(there.identity, cursor.image) &&
            !through_link(cursor.root_path, path, rules))
            fail_with_reason(full, "is the image being unpacked (" + std::string(image_path) +
                                       "); nothing was written");
    };
    if (every)
        for (const char* path : {SHELL_FILE, SCRIPT_FILE, SCRIPT_DRAFT})
            check(path);
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        if (plan.files[i].wanted)
            check(path_of(plan, i));
}

// The plan's paths named as --overwrite's drafts are, which no image that
// orv-mkfs makes holds.
std::unordered_set<std::string> draft_like_paths(const unpack_plan& plan, const path_rules& rules) {
    std::unordered_set<std::string> paths;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const std::vector<std::string> parts = path_parts(path_of(plan, i), rules);
        if (!parts.empty() && is_draft_name(parts.back()))
            paths.insert(path_key(path_of(plan, i), rules));
    }
    return paths;
}

// Everything decided before the first write: the folder made or what it
// holds looked at, the image's own file refused as an output, and
// rebuild.sh made the script that fails where the script will be written
// (before any entry, so that none can take its place where the file system
// folds names in ways the plan does not know). Returns whether it will.
bool prepare_folder(folder_cursor& cursor, image_reader& reader, const char* image_path,
                    const unpack_plan& plan, bool every) {
    const path_rules& rules = *cursor.rules;
    file_status image;
    if (status_of(reader.fd, image) == 0)
        cursor.image = image.identity;
    cursor.draft_like = draft_like_paths(plan, rules);
    if (cursor.root >= 0) {
        cursor.script = find_script(cursor, rules);
        refuse_writing_over_image(cursor, image_path, plan, every, rules);
    } else {
        cursor.root = make_new_folder(cursor.root_path, rules);
        cursor.root_made = true;
    }
    cursor.fd = cursor.root;
    script_found& found = cursor.script;
    cursor.unfinished = found.reading == script_reading::unfinished;
    // The script as this run would write it stays, until a file it packs
    // (any file the run writes) is to be written.
    const bool same = every && plan.no_script.empty() && found.reading == script_reading::files &&
                      found.text == script_text(plan);
    found.text = {};
    const bool script = every && plan.no_script.empty() &&
                        (found.kind == name_kind::none || cursor.unfinished || same ||
                         (found.kind == name_kind::file && cursor.overwrite));
    if (script || found.reading != script_reading::not_ours)
        check_draft_place(cursor);
    if (script && !same)
        put_unfinished_script(cursor);
    return script;
}

// rebuild.sh at the end: the script, where it may go (none, where a file
// already there was kept), else the one found or the one that fails, each
// with its line.
void finish_script(folder_cursor& cursor, const char* image_path, const unpack_plan& plan,
                   bool every, bool script) {
    const std::string shown_path = inside(cursor.root_path, SCRIPT_FILE);
    // Where files were kept, the script would pack another image.
    if (script && cursor.kept) {
        if (int error = remove_at(cursor.root, SCRIPT_FILE))
            fail_with_path(shown_path, error);
        warn_with_reason(image_path, "no rebuild.sh: files that were already there were kept");
    } else if (script && cursor.unfinished) {
        put_script(cursor, plan);
    }
    if (script)
        return;
    if (cursor.spoiled) {
        warn_with_reason(shown_path, "fails from now on, as this run wrote files it packs; an "
                                     "unpack of every entry writes it again");
    } else if (every && plan.no_script.empty()) {
        cursor.kept = true;
        warn_with_reason(shown_path, left_alone(cursor.script.kind));
    }
    if (every && !plan.no_script.empty())
        warn_with_reason(image_path, "no rebuild.sh: " + plan.no_script);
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
    cursor.root_path = plain_folder(folder, rules);
    cursor.rules = &rules;
    cursor.overwrite = options.overwrite;
    cursor.root = open_existing_folder(folder, cursor.root_path);
    place_files(plan, rules);
    selection chosen = start_selection(options);
    choose_files(plan, chosen);
    note_placements(plan, image_path);
    const auto wanted = [](const planned_file& file) { return file.wanted; };
    // Packed again, some of the entries would make another image.
    const bool every = std::all_of(plan.files.begin(), plan.files.end(), wanted);
    if (!std::any_of(plan.files.begin(), plan.files.end(), wanted)) {
        if (cursor.root >= 0)
            (void)close_file(cursor.root); // only read
        return report_unmatched(image_path, chosen);
    }
    const bool script = prepare_folder(cursor, reader, image_path, plan, every);
    if (every)
        write_file(cursor, reader, image_path, SHELL_FILE, {0, plan.prefix, -1, 0}, rules, {});
    write_entries(cursor, reader, image_path, plan, rules);
    fail_if_changed(reader, image_path);
    finish_script(cursor, image_path, plan, every, script);
    if (cursor.fd != cursor.root)
        (void)close_file(cursor.fd); // a folder: nothing rides on it
    (void)close_file(cursor.root);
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
