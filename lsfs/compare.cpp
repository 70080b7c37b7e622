#include "lsfs/compare.h"

#include "common/fail.h"
#include "common/file.h"
#include "common/output.h"
#include "common/text.h"
#include "image/image.h"
#include "image/walk.h"
#include "tool/build.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// What an image holds, entry by entry, with the path -x writes each to.
struct image_contents {
    std::vector<image_entry> entries;
    std::vector<std::string> paths;
    std::uint64_t prefix = 0;
};

// The whole image is checked here, before anything is compared.
image_contents read_contents(image_reader& reader, const char* image_path,
                             const entry_walk& start) {
    image_contents contents;
    entry_walk walk = start;
    walk_all(reader, image_path, walk,
             [&](const image_entry& entry) { contents.entries.push_back(entry); });
    contents.paths = unpack_paths(reader, image_path, start);
    contents.prefix = walk.first_header;
    return contents;
}

// How differences are written, and the status so far.
struct report {
    bool for_scripts;
    int status = SAME;
};

// One difference: `kind` and `figures` for scripts, `text` for people.
void say(report& out, const char* kind, const std::string& path, const std::string& text,
         const std::vector<std::uint64_t>& figures = {}) {
    out.status = std::max(out.status, DIFFERENT);
    std::string line;
    if (out.for_scripts) {
        line = std::string(kind) + '\t' + escape_text(path);
        for (std::uint64_t figure : figures)
            line += '\t' + std::to_string(figure);
    } else {
        line = escape_text(path) + ": " + text;
    }
    print_line(line, false);
}

void trouble(report& out, const std::string& path, int error) {
    out.status = TROUBLE;
    warn_with_reason(path, std::strerror(error));
}

// A stretch of bytes to compare: in an image, read through its reader's
// block, or in a file.
struct byte_source {
    image_reader* reader;
    const char* path; // the image's or the file's, for a failure
    int fd;           // the file's, where there is no reader
    std::uint64_t offset;
};

// Up to `length` bytes at `at` in the stretch; fewer from a file that is
// shorter than it was, none after a failed read of one (`error` set).
const unsigned char* piece_of(const byte_source& from, std::uint64_t at, std::size_t& length,
                              unsigned char* buffer, int& error) {
    if (from.reader != nullptr) {
        image_fault fault;
        if (!load_block(*from.reader, from.offset + at, length, fault))
            fail_with_fault(*from.reader, from.path, fault);
        return from.reader->block.bytes.data();
    }
    const moved_bytes got = read_at(from.fd, from.offset + at, buffer, length);
    error = got.error;
    length = got.count;
    return buffer;
}

// Where two stretches of `size` bytes first differ, or `size`; a file that
// can't be read gives `error`.
std::uint64_t first_difference(const byte_source& a, const byte_source& b, std::uint64_t size,
                               int& error) {
    static std::array<unsigned char, READ_WINDOW_SIZE> a_buffer, b_buffer;
    for (std::uint64_t at = 0; at < size;) {
        std::size_t a_length =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - at, READ_WINDOW_SIZE));
        std::size_t b_length = a_length;
        const unsigned char* a_bytes = piece_of(a, at, a_length, a_buffer.data(), error);
        const unsigned char* b_bytes =
            error == 0 ? piece_of(b, at, b_length, b_buffer.data(), error) : nullptr;
        if (error != 0)
            return size;
        const std::size_t both = std::min(a_length, b_length);
        // memcmp, as the library gives it, is many times std::mismatch's speed.
        if (std::memcmp(a_bytes, b_bytes, both) != 0 || a_length != b_length)
            return at + static_cast<std::uint64_t>(
                            std::mismatch(a_bytes, a_bytes + both, b_bytes).first - a_bytes);
        at += both;
    }
    return size;
}

std::string bytes(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// The sizes, else the first byte that differs (counted from 1, as cmp
// counts), else nothing.
void compare_stretches(report& out, const std::string& shown, const byte_source& a,
                       std::uint64_t a_size, const byte_source& b, std::uint64_t b_size,
                       const std::string& a_name, const std::string& b_name) {
    if (a_size != b_size) {
        say(out, "size", shown,
            "sizes differ: " + bytes(a_size) + " in " + a_name + ", " + std::to_string(b_size) +
                " in " + b_name,
            {a_size, b_size});
        return;
    }
    int error = 0;
    const std::uint64_t at = first_difference(a, b, a_size, error);
    if (error != 0)
        trouble(out, b.reader != nullptr ? a.path : b.path, error);
    else if (at < a_size)
        say(out, "byte", shown, "differs at byte " + std::to_string(at + 1), {at + 1});
}

bool exists(const std::string& path) {
    file_status status;
    return status_by_path(path.c_str(), status) != ENOENT;
}

// The files in the entry's folder whose path orv-mkfs makes the entry's
// name and type of, as it cuts them for the header.
std::vector<std::string> makers_of(const std::string& folder, const image_entry& entry,
                                   const std::string& plain) {
    const std::size_t slash = plain.rfind('/');
    const std::string sub = slash == std::string::npos ? "" : plain.substr(0, slash + 1);
    std::vector<std::string> names, makers;
    if (list_folder(inside(folder, sub).c_str(), names) != 0)
        return makers;
    for (const std::string& name : names) {
        const argument_parts parts = split_argument(sub + name);
        if (parts.name.substr(0, 31) == entry.name && parts.type.substr(0, 3) == entry.type)
            makers.push_back(sub + name);
    }
    std::sort(makers.begin(), makers.end());
    return makers;
}

// The file in `folder` that the entry is compared with: at the path -x
// writes it to, else at its name and type as a path, else, where packing
// may have cut them, the one file whose path gives them. Empty, after a
// line, where there is none or more than one.
std::string file_for(report& out, const std::string& folder, const image_entry& entry,
                     const std::string& path) {
    if (exists(inside(folder, path)))
        return path;
    // A name from the root or through ".." is looked for inside the folder
    // alone, where -x put it: the image can't send the compare outside.
    const std::string plain = numbered(entry.name, entry.type, 0);
    const bool within = !parts_inside(plain, host_rules()).empty();
    if (within && exists(inside(folder, plain)))
        return plain;
    const std::vector<std::string> makers =
        within && (entry.name.size() == 31 || entry.type.size() == 3)
            ? makers_of(folder, entry, plain)
            : std::vector<std::string>{};
    if (makers.size() == 1)
        return makers.front();
    if (makers.empty())
        say(out, "missing", path, "not in the folder");
    else
        say(out, "several", path,
            "several files in the folder could have made it: " + makers[0] + ", " + makers[1]);
    return {};
}

// The stretch of the image at `a` against the file `file` in the folder.
void compare_with_file(report& out, const byte_source& a, std::uint64_t size,
                       const std::string& folder, const std::string& file,
                       const std::string& shown) {
    const std::string full = inside(folder, file);
    file_status status;
    if (int error = status_by_path(full.c_str(), status)) {
        if (error == ENOENT)
            say(out, "missing", shown, "not in the folder");
        else
            trouble(out, full, error);
        return;
    }
    if (!status.regular) {
        say(out, "not-a-file", shown, "not a regular file in the folder");
        return;
    }
    opened_file in = open_input(full.c_str());
    if (in.error != 0) {
        trouble(out, full, in.error);
        return;
    }
    if (int error = status_of(in.fd, status))
        trouble(out, full, error);
    else
        compare_stretches(out, shown, a, size, {nullptr, full.c_str(), in.fd, 0}, status.size,
                          "the image", "the folder");
    if (int error = close_file(in.fd))
        trouble(out, full, error);
}

} // namespace

int compare_with_folder(image_reader& reader, const char* image_path, const entry_walk& start,
                        const char* folder, const unpack_options& options, bool for_scripts) {
    const image_contents contents = read_contents(reader, image_path, start);
    selection chosen = start_selection(options);
    report out{for_scripts};
    if (options.patterns.empty() && options.excludes.empty())
        compare_with_file(out, {&reader, image_path, -1, 0}, contents.prefix, folder, SHELL_FILE,
                          SHELL_FILE);
    for (std::size_t i = 0; i < contents.entries.size(); ++i) {
        const image_entry& entry = contents.entries[i];
        const std::string& path = contents.paths[i];
        if (!is_chosen(chosen, path))
            continue;
        const std::string file = file_for(out, folder, entry, path);
        if (!file.empty())
            compare_with_file(out, {&reader, image_path, -1, entry.offset + ENTRY_HEADER_SIZE},
                              entry.size, folder, file, path);
    }
    fail_if_changed(reader, image_path);
    if (report_unmatched(image_path, chosen) != 0)
        out.status = TROUBLE;
    return out.status;
}

namespace {

// The first entry both hold that stands in another order in the two: its
// path and numbers.
void compare_order(report& out, const image_contents& theirs, const image_contents& ours,
                   const std::vector<std::pair<std::size_t, std::size_t>>& both,
                   const char* other_path, const char* image_path) {
    for (std::size_t k = 1; k < both.size(); ++k) {
        if (both[k].first > both[k - 1].first)
            continue;
        const std::uint64_t in_other = theirs.entries[both[k].first].number;
        const std::uint64_t in_image = ours.entries[both[k].second].number;
        say(out, "order", ours.paths[both[k].second],
            "in another order: entry " + std::to_string(in_other) + " in " + other_path +
                ", entry " + std::to_string(in_image) + " in " + image_path,
            {in_other, in_image});
        return;
    }
}

} // namespace

int compare_images(image_reader& other, const char* other_path, const entry_walk& other_start,
                   image_reader& reader, const char* image_path, const entry_walk& start,
                   bool for_scripts) {
    const image_contents theirs = read_contents(other, other_path, other_start);
    const image_contents ours = read_contents(reader, image_path, start);
    report out{for_scripts};
    compare_stretches(out, SHELL_FILE, {&other, other_path, -1, 0}, theirs.prefix,
                      {&reader, image_path, -1, 0}, ours.prefix, other_path, image_path);
    std::unordered_map<std::string, std::size_t> in_other;
    for (std::size_t j = 0; j < theirs.paths.size(); ++j)
        in_other.emplace(theirs.paths[j], j);
    std::vector<std::pair<std::size_t, std::size_t>> both;
    for (std::size_t i = 0; i < ours.entries.size(); ++i) {
        auto found = in_other.find(ours.paths[i]);
        if (found == in_other.end()) {
            say(out, "only-in-image", ours.paths[i], std::string("only in ") + image_path);
            continue;
        }
        const image_entry& a = theirs.entries[found->second];
        const image_entry& b = ours.entries[i];
        compare_stretches(out, ours.paths[i],
                          {&other, other_path, -1, a.offset + ENTRY_HEADER_SIZE}, a.size,
                          {&reader, image_path, -1, b.offset + ENTRY_HEADER_SIZE}, b.size,
                          other_path, image_path);
        both.emplace_back(found->second, i);
    }
    const std::unordered_set<std::string> in_image(ours.paths.begin(), ours.paths.end());
    for (const std::string& path : theirs.paths)
        if (in_image.count(path) == 0)
            say(out, "only-in-other", path, std::string("only in ") + other_path);
    compare_order(out, theirs, ours, both, other_path, image_path);
    fail_if_changed(other, other_path);
    fail_if_changed(reader, image_path);
    return out.status;
}
