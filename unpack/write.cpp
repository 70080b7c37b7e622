#include "unpack/write.h"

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

namespace {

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
        (void)sys_remove_at(draft_in_flight.folder, draft_in_flight.name.c_str()); // on the way out
}

// A new file for the entry at `name` in the folder: the one kept apart,
// given that name where it can be (EEXIST where the name is taken), else
// one made to copy into.
int make_entry_file(output_target& target, const char* name, int apart) {
    int error = apart >= 0 ? sys_link_unnamed(apart, target.folder, name) : EOPNOTSUPP;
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
    const std::string upper = sys_upper_case_name(std::string(name));
    if (upper.size() <= START.size() + END.size() || upper.compare(0, START.size(), START) != 0 ||
        upper.compare(upper.size() - END.size(), END.size(), END) != 0)
        return false;
    const std::string number = upper.substr(START.size(), upper.size() - START.size() - END.size());
    return number.find_first_not_of("0123456789") == std::string::npos;
}

// Whether `name` in the target's folder is a draft that a stopped run left:
// a regular file, at no path of this image's, and not the image.
bool is_left_draft(const unpack_run& run, const output_target& target, const std::string& name) {
    if (run.draft_like.count(folded(target.key + name, run.rules)) != 0)
        return false;
    const opened_file in = open_input_at(target.folder, name.c_str());
    if (in.error != 0)
        return false;
    file_status status;
    const bool left = sys_status_of(in.fd, status) == 0 && status.regular &&
                      !same_file(status.identity, run.image);
    (void)sys_close_file(in.fd); // only looked at
    return left;
}

// A draft that a stopped --overwrite left of the entry, where the folder
// was there before this run: the entry is written whole without it.
void remove_left_draft(const unpack_run& run, const output_target& target, std::uint64_t number) {
    const std::string draft = draft_name(number);
    name_kind kind = name_kind::none;
    if (!folder_was_made(run.folder, target.key) &&
        kind_at(target.folder, draft.c_str(), kind) == 0 && kind == name_kind::file &&
        is_left_draft(run, target, draft))
        (void)sys_remove_at(target.folder, draft.c_str()); // where it can't be, it stays
}

output_target start_replacement(const unpack_run& run, output_target target,
                                const std::string& shown_path, int apart, std::uint64_t number) {
    static const bool registered = std::atexit(remove_draft_in_flight) == 0;
    (void)registered;
    std::string draft = draft_name(number);
    int error = make_entry_file(target, draft.c_str(), apart);
    if (error == EEXIST && is_left_draft(run, target, draft) &&
        sys_remove_at(target.folder, draft.c_str()) == 0)
        error = make_entry_file(target, draft.c_str(), apart);
    // Past the entries' own numbers, where something else holds that name.
    for (std::uint64_t n = run.draft_like.size() + number + 1; error == EEXIST; ++n) {
        draft = draft_name(UINT32_MAX + n);
        error = make_entry_file(target, draft.c_str(), apart);
    }
    if (error != 0)
        fail_with_path(shown_path, error);
    target.draft = draft;
    draft_in_flight = {target.folder, draft};
    return target;
}

// Whether the file `name` in the folder holds exactly the entry's bytes.
bool holds_entry(unpack_run& run, const output_target& target, const file_data& data) {
    const opened_file in = open_input_at(target.folder, target.leaf.c_str());
    if (in.error != 0)
        return false;
    file_status status;
    int error = sys_status_of(in.fd, status);
    bool same = error == 0 && status.regular && status.size == data.size;
    if (same) {
        const char* image_path = run.image_path;
        const byte_source entry = data.apart >= 0
                                      ? byte_source{nullptr, image_path, data.apart, 0}
                                      : byte_source{&run.reader, image_path, -1, data.offset};
        if (run.compared == nullptr)
            run.compared.reset(new difference_room);
        const std::uint64_t differs = first_difference(entry, {nullptr, image_path, in.fd, 0},
                                                       data.size, *run.compared, error);
        same = differs == data.size && error == 0;
    }
    (void)sys_close_file(in.fd); // only read
    return same;
}

// What is already at an entry's path: a file that holds its bytes stays,
// one that holds others is kept with a line, or, with --overwrite,
// replaced; anything else is left alone with a line.
output_target take_existing(unpack_run& run, output_target target, const char* path,
                            const file_data& data) {
    const std::string shown_path = inside(run.folder.root_path, path);
    name_kind kind = name_kind::none;
    if (int error = kind_at(target.folder, target.leaf.c_str(), kind))
        fail_with_path(shown_path, error);
    target.same = kind == name_kind::file && holds_entry(run, target, data);
    if (target.same)
        return target;
    if (kind == name_kind::file && run.overwrite)
        return start_replacement(run, target, shown_path, data.apart, data.number);
    run.folder.kept = true;
    warn_with_reason(shown_path, left_alone(kind));
    return target;
}

output_target create_file(unpack_run& run, const char* path, const file_data& data) {
    folder_cursor& cursor = run.folder;
    output_target target;
    if (!has_separator(path, run.rules)) {
        target.folder = cursor.root;
        target.leaf = path;
    } else {
        std::vector<std::string> parts = path_parts(path, run.rules);
        target.folder = enter_folders(cursor, parts, run.rules);
        target.key = cursor.key;
        target.leaf = std::move(parts.back());
    }
    if (target.folder < 0)
        return target;
    name_kind kind = name_kind::none;
    if (script_packs(run.script, path, run.rules) &&
        kind_at(target.folder, target.leaf.c_str(), kind) == 0 && kind == name_kind::none)
        before_writing(cursor, run.script, path, run.rules);
    const int error = make_entry_file(target, target.leaf.c_str(), data.apart);
    if (error == EEXIST)
        return take_existing(run, target, path, data);
    if (error != 0)
        fail_with_path(inside(cursor.root_path, path), error);
    remove_left_draft(run, target, data.number);
    return target;
}

void close_output(unpack_run& run, const output_target& out, const char* path) {
    const std::string& root_path = run.folder.root_path;
    if (out.fd >= 0)
        if (int error = sys_close_file(out.fd))
            fail_with_path(inside(root_path, path), error);
    if (out.draft.empty())
        return;
    before_writing(run.folder, run.script, path, run.rules);
    if (int error = sys_rename_at(out.folder, out.draft.c_str(), out.leaf.c_str()))
        fail_with_path(inside(root_path, path), error);
    draft_in_flight = {};
}

// A file kept apart, copied where it could not be given its entry's name,
// through the reader's block, which holds nothing of the image meanwhile.
void copy_kept_apart(image_reader& reader, int apart, std::uint64_t size, const output_file& out) {
    auto& piece = reader.block.bytes;
    reader.block.used = 0;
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

} // namespace

std::unordered_set<std::string> draft_like_paths(const unpack_plan& plan, const path_rules& rules) {
    std::unordered_set<std::string> paths;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const std::vector<std::string> parts = path_parts(path_of(plan, i), rules);
        if (!parts.empty() && is_draft_name(parts.back()))
            paths.insert(path_key(path_of(plan, i), rules));
    }
    return paths;
}

void write_file(unpack_run& run, const char* path, const file_data& data, const std::string& line) {
    const output_target out = create_file(run, path, data);
    if (!line.empty() && (out.fd >= 0 || out.linked || out.same))
        print_line(line, true);
    if (out.fd < 0 && !out.linked) {
        if (data.apart >= 0)
            (void)sys_close_file(data.apart); // not needed: nothing was written from it
        return;
    }
    const output_file to = {out.fd, run.folder.root_path.c_str(), path};
    if (!out.linked && data.apart >= 0)
        copy_kept_apart(run.reader, data.apart, data.size, to);
    else if (!out.linked)
        copy_out(run.reader, run.image_path, data.offset, data.size, to);
    close_output(run, out, path);
    if (data.apart >= 0)
        if (int error = sys_close_file(data.apart))
            fail_with_path(inside(run.folder.root_path, path), error);
}

void write_entries(unpack_run& run, const unpack_plan& plan) {
    std::string line;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        if (!plan.files[i].wanted)
            continue;
        const entry_text entry = text_of(plan, i);
        const char* path = path_of(plan, i);
        line.assign(path).append(1, ' ').append(entry.name).append(1, ' ').append(entry.type);
        const planned_file& file = plan.files[i];
        write_file(run, path, {file.offset, file.size, file.apart, i + 1}, line);
    }
}

void refuse_writing_over_image(const unpack_run& run, const unpack_plan& plan, bool every) {
    const auto check = [&](const char* path) {
        file_status there;
        const std::string full = inside(run.folder.root_path, path);
        if (sys_status_by_path(full.c_str(), there) == 0 && same_file(there.identity, run.image) &&
            !through_link(run.folder.root_path, path, run.rules))
            fail_with_reason(full, "is the image being unpacked (" + std::string(run.image_path) +
                                       "); nothing was written");
    };
    if (every)
        for (const char* path : {SHELL_FILE, SCRIPT_FILE, SCRIPT_DRAFT})
            check(path);
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        if (plan.files[i].wanted)
            check(path_of(plan, i));
}
