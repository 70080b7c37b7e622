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

namespace {

// An entry's file being written, and its name for a failure line, made
// only if one is needed.
struct output_file {
    int fd;
    const char* root_path;
    std::string_view path;
};

failure writing_failed(const output_file& out, int error) {
    return path_failure(inside(out.root_path, out.path), error);
}

failure write_out(const output_file& out, const unsigned char* data, std::size_t length) {
    if (int error = write_all(out.fd, data, length).error)
        return writing_failed(out, error);
    return {};
}

failure load(image_reader& reader, const char* image_path, std::uint64_t offset,
             std::size_t length) {
    image_fault fault;
    if (!load_block(reader, offset, length, fault))
        return image_failure(reader, image_path, fault);
    return {};
}

// A small file from the reader's block, so that one read of the image
// serves the small files after it too.
static_assert(KERNEL_COPY_MIN <= READ_WINDOW_SIZE, "a small file fits the reader's block");
failure copy_from_block(image_reader& reader, const char* image_path, std::uint64_t offset,
                        std::uint64_t size, const output_file& out) {
    image_fault fault;
    const auto length = static_cast<std::size_t>(size);
    const unsigned char* held = held_in_block(reader, offset, length, fault);
    if (held == nullptr)
        return image_failure(reader, image_path, fault);
    return write_out(out, held, length);
}

// `size` bytes of `from` at `offset` into `out`: inside the kernel where it
// can, and whatever that leaves piece by piece, each of at most `piece`
// bytes as `next(at, n, failed)` gives it.
template <typename piece_reader>
failure copy_through(int from, std::uint64_t offset, std::uint64_t size, const output_file& out,
                     std::size_t piece, const piece_reader& next) {
    start_output(out.fd);
    std::uint64_t done = copy_range_at(from, offset, out.fd, size).moved;
    release_reservation(out.fd);
    while (done < size) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, piece));
        failure failed;
        const unsigned char* bytes = next(done, n, failed);
        if (failed || (failed = write_out(out, bytes, n)))
            return failed;
        done += n;
    }
    return {};
}

// The image's bytes from `offset` into `out`: small files from the reader's
// block, larger ones inside the kernel where it can, and whatever that
// leaves through the block.
failure copy_out(image_reader& reader, const char* image_path, std::uint64_t offset,
                 std::uint64_t size, const output_file& out) {
    if (size < KERNEL_COPY_MIN)
        return copy_from_block(reader, image_path, offset, size, out);
    auto& block = reader.block.bytes;
    return copy_through(reader.fd, offset, size, out, block.size(),
                        [&](std::uint64_t at, std::size_t n, failure& failed) {
                            failed = load(reader, image_path, offset + at, n);
                            return block.data();
                        });
}

// Where an entry's bytes go: to its new file, or, where --overwrite
// replaces one, to a draft beside it that takes its name once whole, so
// that a stopped run leaves the old file or the new one, and a failure the
// old one.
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

    output_target() = default;
    output_target(output_target&&) = default;
    output_target& operator=(output_target&&) = default;
    // A new file's descriptor, where a failure leaves it open (a draft's is
    // the draft's own).
    ~output_target() {
        if (fd >= 0 && !replacing)
            (void)sys_close_file(fd); // the failure is what is said
    }
};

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

failure start_replacement(output_target& target, const std::string& shown_path, int apart) {
    target.replacing = true;
    target.draft.folder = target.folder;
    int error = apart >= 0 ? name_draft(target.folder, apart, target.draft.name) : EOPNOTSUPP;
    target.linked = error == 0;
    // Another file system beneath the folder, or none that can name it.
    if (!target.linked) {
        error = start_draft(target.folder, target.draft);
        target.fd = target.draft.fd;
    }
    if (error != 0)
        return path_failure(shown_path, error);
    return {};
}

// Whether the file `name` in the folder holds exactly the entry's bytes.
failure holds_entry(unpack_run& run, const output_target& target, const file_data& data,
                    bool& same) {
    same = false;
    const opened_file in = open_input_at(target.folder, target.leaf.c_str());
    if (in.error != 0)
        return {};
    file_status status;
    int error = sys_status_of(in.fd, status);
    same = error == 0 && status.regular && status.size == data.size;
    failure failed;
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
            failed = image_failure(*stop.image, image_path, stop.fault);
        same = differs == data.size && !stop;
    }
    (void)sys_close_file(in.fd); // only read
    return failed;
}

// What is already at an entry's path: a file that holds its bytes stays,
// one that holds others is kept with a line, or, with --overwrite,
// replaced; anything else is left alone with a line; `gone` where nothing
// is there any more.
failure take_existing(unpack_run& run, output_target& target, const char* path,
                      const file_data& data) {
    const std::string shown_path = inside(run.folder.root_path, path);
    name_kind kind = name_kind::none;
    if (int error = kind_at(target.folder, target.leaf.c_str(), kind))
        return path_failure(shown_path, error);
    target.gone = kind == name_kind::none;
    if (kind == name_kind::file)
        if (failure failed = holds_entry(run, target, data, target.same))
            return failed;
    if (target.same || target.gone)
        return {};
    if (kind == name_kind::file && run.overwrite)
        return start_replacement(target, shown_path, data.apart);
    run.folder.kept = true;
    warn_with_reason(shown_path, left_alone(kind));
    return {};
}

// How often a name that comes and goes is tried before the run gives up.
constexpr int CREATE_TRIES = 16;

// The entry's file: its folder entered, and the file made, or what is
// there taken as it is.
failure create_file(unpack_run& run, const char* path, const file_data& data,
                    output_target& target) {
    folder_cursor& cursor = run.folder;
    if (!has_separator(path, run.rules)) {
        target.folder = cursor.root;
        target.leaf = path;
    } else {
        std::vector<std::string> parts = path_parts(path, run.rules);
        if (failure failed = enter_folders(cursor, parts, run.rules, target.folder))
            return failed;
        target.key = cursor.key;
        target.leaf = std::move(parts.back());
    }
    if (target.folder < 0)
        return {};
    // A file that the script packs is made only once the script fails,
    // whatever was there a moment before.
    if (script_packs(run.script, path, run.rules)) {
        if (failure failed = take_existing(run, target, path, data))
            return failed;
        if (!target.gone)
            return {};
        if (failure failed = before_writing(cursor, run.script, path, run.rules))
            return failed;
    }
    // A file there at the create and gone when looked at is made after all.
    for (int tries = 0; tries < CREATE_TRIES; ++tries) {
        const int error = make_entry_file(target, target.leaf.c_str(), data.apart);
        run.script.wrote = run.script.wrote || error == 0;
        if (error == 0)
            return {};
        if (error != EEXIST)
            return path_failure(inside(cursor.root_path, path), error);
        if (failure failed = take_existing(run, target, path, data))
            return failed;
        if (!target.gone)
            return {};
    }
    return path_failure(inside(cursor.root_path, path), EEXIST);
}

failure close_output(unpack_run& run, output_target& out, const char* path) {
    const std::string shown_path = inside(run.folder.root_path, path);
    if (!out.replacing) {
        const int fd = out.fd;
        out.fd = -1;
        if (fd >= 0)
            if (int error = sys_close_file(fd))
                return path_failure(shown_path, error);
        return {};
    }
    if (failure failed = before_writing(run.folder, run.script, path, run.rules))
        return failed;
    run.script.wrote = true;
    if (int error = put_draft(out.draft, out.leaf.c_str()))
        return path_failure(shown_path, error);
    return {};
}

// A file kept apart, copied where it could not be given its entry's name,
// through the reader's block, which holds nothing of the image meanwhile.
failure copy_kept_apart(image_reader& reader, int apart, std::uint64_t size,
                        const output_file& out) {
    auto& piece = reader.block.bytes;
    reader.block.used = 0;
    return copy_through(apart, 0, size, out, piece.size(),
                        [&](std::uint64_t at, std::size_t n, failure& failed) {
                            const moved_bytes got = read_at(apart, at, piece.data(), n);
                            if (got.error != 0 || got.count < n)
                                failed = writing_failed(out, got.error != 0 ? got.error : EIO);
                            return piece.data();
                        });
}

// The entry's bytes into the file made for them, which then takes its name.
failure fill_file(unpack_run& run, output_target& out, const char* path, const file_data& data) {
    const output_file to = {out.fd, run.folder.root_path.c_str(), path};
    failure failed;
    if (!out.linked && data.apart >= 0)
        failed = copy_kept_apart(run.reader, data.apart, data.size, to);
    else if (!out.linked)
        failed = copy_out(run.reader, run.image_path, data.offset, data.size, to);
    return failed ? failed : close_output(run, out, path);
}

} // namespace

failure write_file(unpack_run& run, const char* path, const file_data& data,
                   const std::string& line) {
    output_target out;
    failure failed = create_file(run, path, data, out);
    const bool writes = !failed && (out.fd >= 0 || out.linked);
    if (!failed && !line.empty() && writes)
        print_line(line, true);
    if (writes)
        failed = fill_file(run, out, path, data);
    // Not needed once its bytes are in place, or where none were written.
    if (data.apart >= 0)
        if (int error = sys_close_file(data.apart))
            if (writes && !failed)
                failed = path_failure(inside(run.folder.root_path, path), error);
    return failed;
}

failure write_entries(unpack_run& run, image_plan& plan) {
    std::string line;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        if (!plan.files[i].wanted)
            continue;
        const entry_text entry = text_of(plan, i);
        const char* path = path_of(plan, i);
        progress_line(line, path, entry.name, entry.type);
        planned_file& file = plan.files[i];
        const int apart = file.apart;
        file.apart = -1; // write_file's from here on
        if (failure failed = write_file(run, path, {file.offset, file.size, apart}, line))
            return failed;
    }
    return {};
}

failure refuse_writing_over_image(const unpack_run& run, const image_plan& plan, bool every) {
    const auto check = [&](const char* path) -> failure {
        file_status there;
        const std::string full = inside(run.folder.root_path, path);
        if (sys_status_by_path(full.c_str(), there) == 0 && same_file(there.identity, run.image) &&
            !through_link(run.folder.root_path, path, run.rules))
            return {full, "is the image being unpacked (" + std::string(run.image_path) +
                              "); nothing was written"};
        return {};
    };
    if (every)
        for (const char* path : {SHELL_FILE, SCRIPT_FILE})
            if (failure failed = check(path))
                return failed;
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        if (plan.files[i].wanted)
            if (failure failed = check(path_of(plan, i)))
                return failed;
    return {};
}
