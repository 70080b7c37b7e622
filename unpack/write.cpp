#include "unpack/write.h"

#include "common/fail.h"
#include "common/file.h"
#include "common/kernel_copy.h"
#include "common/output.h"
#include "image/difference.h"
#include "image/image.h"
#include "image/walk.h"
#include "unpack/draft.h"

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

// `size` bytes of `from` at `offset` into `out`: inside the kernel where it
// can, and whatever that leaves piece by piece, each of at most `piece`
// bytes as `next(at, n)` gives it.
template <typename piece_reader>
void copy_through(int from, std::uint64_t offset, std::uint64_t size, const output_file& out,
                  std::size_t piece, const piece_reader& next) {
    start_output(out.fd);
    std::uint64_t done = copy_range_at(from, offset, out.fd, size).moved;
    release_reservation(out.fd);
    while (done < size) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, piece));
        write_out(out, next(done, n), n);
        done += n;
    }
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
    auto& block = reader.block.bytes;
    copy_through(reader.fd, offset, size, out, block.size(), [&](std::uint64_t at, std::size_t n) {
        load_or_fail(reader, image_path, offset + at, n);
        return block.data();
    });
}

// Where an entry's bytes go: to its new file, or, where --overwrite
// replaces one, to a draft beside it that takes its name once whole, so
// that a stopped run leaves the old file or the new one.
struct output_target {
    int fd = -1;         // -1: the entry is not written, unless it is `linked`
    bool linked = false; // the file kept apart is there, whole
    int folder = -1;
    std::string key;        // the folder's, as `folder_cursor::key` has it
    std::string leaf;       // the file's name in `folder`
    bool replacing = false; // into `draft`
    draft_file draft;       // its descriptor is `fd`, where the bytes are copied
    bool same = false;      // a file there holds the entry's bytes, and stays
    bool gone = false;      // what was there a moment ago is not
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

output_target start_replacement(output_target target, const std::string& shown_path, int apart) {
    static const bool registered = std::atexit(remove_draft_in_flight) == 0;
    (void)registered;
    target.replacing = true;
    int error = apart >= 0 ? name_draft(target.folder, apart, target.draft.name) : EOPNOTSUPP;
    target.linked = error == 0;
    // Another file system beneath the folder, or none that can name it.
    if (!target.linked) {
        error = start_draft(target.folder, target.draft);
        target.fd = target.draft.fd;
    }
    if (error != 0)
        fail_with_path(shown_path, error);
    draft_in_flight = {target.folder, target.draft.name};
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
        const byte_source entry =
            data.apart >= 0 ? byte_source{nullptr, image_path, data.apart, 0}
                            : byte_source{&run.reader, image_path, IN_THE_IMAGE, data.offset};
        if (run.compared == nullptr)
            run.compared.reset(new difference_room);
        difference_stop stop;
        const std::uint64_t differs = first_difference(entry, {nullptr, image_path, in.fd, 0},
                                                       data.size, *run.compared, stop);
        if (stop.image != nullptr)
            fail_with_fault(*stop.image, image_path, stop.fault);
        same = differs == data.size && !stop;
    }
    (void)sys_close_file(in.fd); // only read
    return same;
}

// What is already at an entry's path: a file that holds its bytes stays,
// one that holds others is kept with a line, or, with --overwrite,
// replaced; anything else is left alone with a line; `gone` where nothing
// is there any more.
output_target take_existing(unpack_run& run, output_target target, const char* path,
                            const file_data& data) {
    const std::string shown_path = inside(run.folder.root_path, path);
    name_kind kind = name_kind::none;
    if (int error = kind_at(target.folder, target.leaf.c_str(), kind))
        fail_with_path(shown_path, error);
    target.gone = kind == name_kind::none;
    target.same = kind == name_kind::file && holds_entry(run, target, data);
    if (target.same || target.gone)
        return target;
    if (kind == name_kind::file && run.overwrite)
        return start_replacement(target, shown_path, data.apart);
    run.folder.kept = true;
    warn_with_reason(shown_path, left_alone(kind));
    return target;
}

// How often a name that comes and goes is tried before the run gives up.
constexpr int CREATE_TRIES = 16;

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
    // A file that the script packs is made only once the script fails,
    // whatever was there a moment before.
    if (script_packs(run.script, path, run.rules)) {
        const output_target there = take_existing(run, target, path, data);
        if (!there.gone)
            return there;
        before_writing(cursor, run.script, path, run.rules);
    }
    // A file there at the create and gone when looked at is made after all.
    for (int tries = 0; tries < CREATE_TRIES; ++tries) {
        const int error = make_entry_file(target, target.leaf.c_str(), data.apart);
        run.script.wrote = run.script.wrote || error == 0;
        if (error == 0)
            return target;
        if (error != EEXIST)
            fail_with_path(inside(cursor.root_path, path), error);
        const output_target there = take_existing(run, target, path, data);
        if (!there.gone)
            return there;
    }
    fail_with_path(inside(cursor.root_path, path), EEXIST);
}

void close_output(unpack_run& run, output_target& out, const char* path) {
    const std::string shown_path = inside(run.folder.root_path, path);
    if (!out.replacing) {
        if (out.fd >= 0)
            if (int error = sys_close_file(out.fd))
                fail_with_path(shown_path, error);
        return;
    }
    before_writing(run.folder, run.script, path, run.rules);
    run.script.wrote = true;
    const int error = put_draft(out.folder, out.draft, out.leaf.c_str());
    draft_in_flight = {out.folder, out.draft.name};
    if (error != 0)
        fail_with_path(shown_path, error);
}

// A file kept apart, copied where it could not be given its entry's name,
// through the reader's block, which holds nothing of the image meanwhile.
void copy_kept_apart(image_reader& reader, int apart, std::uint64_t size, const output_file& out) {
    auto& piece = reader.block.bytes;
    reader.block.used = 0;
    copy_through(apart, 0, size, out, piece.size(), [&](std::uint64_t at, std::size_t n) {
        const moved_bytes got = read_at(apart, at, piece.data(), n);
        if (got.error != 0 || got.count < n)
            fail_writing(out, got.error != 0 ? got.error : EIO);
        return piece.data();
    });
}

} // namespace

void write_file(unpack_run& run, const char* path, const file_data& data, const std::string& line) {
    output_target out = create_file(run, path, data);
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

void write_entries(unpack_run& run, const image_plan& plan) {
    std::string line;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        if (!plan.files[i].wanted)
            continue;
        const entry_text entry = text_of(plan, i);
        const char* path = path_of(plan, i);
        progress_line(line, path, entry.name, entry.type);
        const planned_file& file = plan.files[i];
        write_file(run, path, {file.offset, file.size, file.apart}, line);
    }
}

void refuse_writing_over_image(const unpack_run& run, const image_plan& plan, bool every) {
    const auto check = [&](const char* path) {
        file_status there;
        const std::string full = inside(run.folder.root_path, path);
        if (sys_status_by_path(full.c_str(), there) == 0 && same_file(there.identity, run.image) &&
            !through_link(run.folder.root_path, path, run.rules))
            fail_with_reason(full, "is the image being unpacked (" + std::string(run.image_path) +
                                       "); nothing was written");
    };
    if (every)
        for (const char* path : {SHELL_FILE, SCRIPT_FILE})
            check(path);
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        if (plan.files[i].wanted)
            check(path_of(plan, i));
}
