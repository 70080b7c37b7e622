#include "lsfs/compare.h"

#include "common/fail.h"
#include "common/file.h"
#include "common/output.h"
#include "common/text.h"
#include "image/difference.h"
#include "image/image.h"
#include "image/walk.h"
#include "unpack/paths.h"
#include "unpack/plan.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// How differences are written, the status so far, and the room the bytes
// are compared in.
struct report {
    listing_options output;
    int status = SAME;
    bool opened = false; // --json's document, at its first difference
    std::unique_ptr<difference_room> room{new difference_room};
    std::unordered_set<std::string> troubled = {}; // each said once
    failure failed = {};                           // an image's fault, which stops the compare
};

// --json's document opened, once: each difference is then one element of
// its array, and finished() closes it.
std::string json_element(report& out) {
    if (out.opened)
        return ",";
    out.opened = true;
    print_line("{\"differences\": [", false);
    return "";
}

// A difference for programs: its kind, the path, the figures as numbers,
// and where it is the order's, the other image's path.
std::string json_difference(const char* kind, std::string_view path,
                            const std::vector<std::string>& figures, std::string_view other) {
    std::string line = "{\"kind\": \"" + std::string(kind) + "\", " +
                       json_text_member("path", path) + ", \"figures\": [";
    for (std::size_t i = 0; i < figures.size(); ++i)
        line += (i == 0 ? "" : ", ") + figures[i];
    line += "]";
    if (!other.empty())
        line += ", " + json_text_member("other_path", other);
    return line + "}";
}

// One difference: `kind` and `figures` (with the other image's path, for
// the order, between them) for scripts and programs, `text` for people.
void say_difference(report& out, const char* kind, const std::string& path, const std::string& text,
                    const std::vector<std::string>& figures = {}, std::string_view other = {}) {
    out.status = std::max(out.status, DIFFERENT);
    std::string line;
    if (out.output.json) {
        line = json_element(out) + json_difference(kind, path, figures, other);
    } else if (out.output.for_scripts) {
        line = std::string(kind) + '\t' + escape_text(path);
        for (std::size_t i = 0; i < figures.size(); ++i)
            line += (i == 1 && !other.empty() ? '\t' + escape_text(other) : "") + '\t' + figures[i];
    } else {
        line = escape_text(path) + ": " + text;
    }
    print_line(line, false);
}

std::vector<std::string> number_fields(std::initializer_list<std::uint64_t> values) {
    std::vector<std::string> fields;
    for (std::uint64_t value : values)
        fields.push_back(std::to_string(value));
    return fields;
}

void say_trouble(report& out, const std::string& path, int error) {
    out.status = TROUBLE;
    if (out.troubled.insert(path).second)
        warn_with_reason(path, std::strerror(error));
}

std::string bytes(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// How much `b` is larger than `a`, with its sign: "+3", "-3".
std::string growth(std::uint64_t a, std::uint64_t b) {
    return b >= a ? "+" + std::to_string(b - a) : "-" + std::to_string(a - b);
}

// "sizes differ: 50 bytes in a.img, 53 in b.img", and where both are
// images, what it grew by ("(+3)").
void say_sizes(report& out, const std::string& shown, std::uint64_t a_size,
               const std::string& a_name, std::uint64_t b_size, const std::string& b_name,
               bool grew) {
    say_difference(out, "size", shown,
                   "sizes differ: " + bytes(a_size) + " in " + a_name + ", " +
                       std::to_string(b_size) + " in " + b_name +
                       (grew ? " (" + growth(a_size, b_size) + ")" : ""),
                   number_fields({a_size, b_size}));
}

// The last line where two images' sizes differ: "image: 999 bytes in a.img,
// 1002 in b.img (+3, +0.3%)", by the share of the first.
void say_image_growth(report& out, std::uint64_t a_size, const char* a_name, std::uint64_t b_size,
                      const char* b_name) {
    if (a_size == b_size)
        return;
    char share[32];
    const double a = static_cast<double>(a_size), b = static_cast<double>(b_size);
    std::snprintf(share, sizeof share, "%+.1f%%", 100.0 * (b - a) / a);
    say_difference(out, "image", "image",
                   bytes(a_size) + " in " + a_name + ", " + std::to_string(b_size) + " in " +
                       b_name + " (" + growth(a_size, b_size) + ", " + share + ")",
                   number_fields({a_size, b_size}));
}

// `at` counted from 0; the line counts from 1, as cmp counts.
void say_byte(report& out, const std::string& shown, std::uint64_t at) {
    say_difference(out, "byte", shown, "differs at byte " + std::to_string(at + 1),
                   number_fields({at + 1}));
}

// The sizes, else the first byte that differs (counted from 1, as cmp
// counts), else nothing.
void compare_stretches(report& out, const std::string& shown, const byte_source& a,
                       std::uint64_t a_size, const byte_source& b, std::uint64_t b_size,
                       const std::string& a_name, const std::string& b_name) {
    if (a_size != b_size) {
        say_sizes(out, shown, a_size, a_name, b_size, b_name, true);
        return;
    }
    difference_stop stop;
    const std::uint64_t at = first_difference(a, b, a_size, *out.room, stop);
    if (stop.image != nullptr)
        out.failed = image_failure(*stop.image, stop.path, stop.fault);
    else if (stop.error != 0)
        say_trouble(out, stop.path, stop.error);
    else if (at < a_size)
        say_byte(out, shown, at);
}

// What a file in the folder is against an entry's bytes.
struct file_verdict {
    enum { same, missing, not_a_file, size, byte, trouble } kind = same;
    std::uint64_t figure = 0; // the file's size, or the first byte that differs
    int error = 0;            // for trouble
    std::string path;         // the file's, in the folder
};

// A file that can't be opened: not there, a folder (where the system
// opens none), or trouble.
file_verdict not_opened(const std::string& full, int error) {
    file_verdict found;
    found.path = full;
    found.error = error;
    file_status status;
    found.kind = error == ENOENT || error == ENOTDIR ? file_verdict::missing
                 : sys_status_by_path(full.c_str(), status) == 0 && status.directory
                     ? file_verdict::not_a_file
                     : file_verdict::trouble;
    return found;
}

// Opened first, and only then asked what it is, without waiting on a FIFO:
// one call fewer for each entry than a look by its path first. A fault of
// the image goes to `out.failed`.
file_verdict compare_file(report& out, const byte_source& entry, std::uint64_t size,
                          const std::string& full) {
    difference_room& room = *out.room;
    const opened_file in = open_input_without_waiting(full.c_str());
    if (in.error != 0)
        return not_opened(full, in.error);
    file_verdict found;
    found.path = full;
    difference_stop stop;
    // A small file's one read tells its size too: one byte more than the
    // entry's is asked for. Anything else is asked what it is.
    moved_bytes got;
    if (size < READ_WINDOW_SIZE)
        got = read_at(in.fd, 0, room.b.data(), static_cast<std::size_t>(size) + 1);
    file_status status;
    const bool told = size < READ_WINDOW_SIZE && got.error == 0 && got.count == size;
    if (!told)
        found.error = sys_status_of(in.fd, status);
    if (told) {
        found.figure = first_difference_from(entry, room.b.data(), got.count, room, stop);
        found.kind = found.figure < size ? file_verdict::byte : file_verdict::same;
    } else if (found.error == 0 && !status.regular) {
        found.kind = file_verdict::not_a_file;
    } else if (found.error == 0 && status.size != size) {
        found.kind = file_verdict::size;
        found.figure = status.size;
    } else if (found.error == 0) {
        found.figure = first_difference(entry, {nullptr, full.c_str(), in.fd, 0}, size, room, stop);
        found.kind = found.figure < size ? file_verdict::byte : file_verdict::same;
    }
    if (stop.image != nullptr)
        out.failed = image_failure(*stop.image, stop.path, stop.fault);
    const int closed = sys_close_file(in.fd);
    found.error = found.error != 0 ? found.error : stop.error != 0 ? stop.error : closed;
    if (found.error != 0)
        found.kind = file_verdict::trouble;
    return found;
}

void tell_verdict(report& out, const file_verdict& found, std::uint64_t size,
                  const std::string& shown) {
    switch (found.kind) {
    case file_verdict::same:
        break;
    case file_verdict::missing:
        say_difference(out, "missing", shown, "not in the folder");
        break;
    case file_verdict::not_a_file:
        say_difference(out, "not-a-file", shown, "not a regular file in the folder");
        break;
    case file_verdict::size:
        say_sizes(out, shown, size, "the image", found.figure, "the folder", false);
        break;
    case file_verdict::byte:
        say_byte(out, shown, found.figure);
        break;
    case file_verdict::trouble:
        say_trouble(out, found.path, found.error);
        break;
    }
}

// Whether a path that starts with `start` may give `name` as orv-mkfs cuts
// it: the text before its first '.', the bytes of it that a header keeps.
bool may_give(const std::string& start, std::string_view name) {
    const std::size_t dot = start.find('.');
    if (dot != std::string::npos)
        return start.substr(0, std::min(dot, NAME_KEPT)) == name;
    if (start.size() >= NAME_KEPT)
        return start.compare(0, NAME_KEPT, name) == 0;
    return name.compare(0, start.size(), start) == 0;
}

// Below this many folders a search for the files an entry was packed from
// goes no deeper (a link may lead round in a circle).
constexpr unsigned SEARCH_DEPTH = 32;

// The folder's listings, each made once for the whole compare.
using listings = std::unordered_map<std::string, std::vector<std::string>>;

// A name in the folder that can't be looked at: trouble, never a file
// that is simply not there.
void trouble_unless_gone(report& out, const std::string& full, int error) {
    if (error != ENOENT && error != ENOTDIR)
        say_trouble(out, full, error);
}

// Every file below `sub` in `folder` whose path orv-mkfs splits into the
// entry's name and type, cut as the header cuts them; only the folders whose
// names may lead to one are looked into.
void find_makers(report& out, const std::string& folder, const std::string& sub,
                 const entry_text& entry, unsigned depth, listings& seen,
                 std::vector<std::string>& makers) {
    auto listed = seen.find(sub);
    if (listed == seen.end()) {
        listed = seen.emplace(sub, std::vector<std::string>{}).first;
        const std::string full = inside(folder, sub.empty() ? "." : sub);
        if (int error = sys_list_folder(full.c_str(), listed->second)) {
            listed->second.clear();
            trouble_unless_gone(out, full, error);
        }
        std::sort(listed->second.begin(), listed->second.end());
    }
    // Elements of an unordered_map stay where they are as it grows.
    const std::vector<std::string>& names = listed->second;
    for (const std::string& name : names) {
        const std::string path = sub + name;
        if (!may_give(path, entry.name))
            continue;
        file_status status;
        if (int error = sys_status_by_path(inside(folder, path).c_str(), status)) {
            trouble_unless_gone(out, inside(folder, path), error);
            continue;
        }
        if (status.directory && depth < SEARCH_DEPTH)
            find_makers(out, folder, path + '/', entry, depth + 1, seen, makers);
        const argument_parts parts = split_argument(path);
        if (!status.directory && parts.name.substr(0, NAME_KEPT) == entry.name &&
            parts.type.substr(0, TYPE_KEPT) == entry.type)
            makers.push_back(path);
    }
}

// The files that stand in for an entry whose own file is not in the
// folder: the one at its name and type as a path, and any whose path gives
// its name and type, folders aside.
std::vector<std::string> stand_ins(report& out, const std::string& folder, const entry_text& entry,
                                   const std::string& path, listings& seen) {
    std::vector<std::string> files;
    // A name from the root or through ".." is looked for inside the folder
    // alone, where -x put it: the image can't send the compare outside.
    const std::string plain = numbered(entry.name, entry.type, 0);
    if (parts_inside(plain, host_rules()).empty())
        return files;
    file_status status;
    const int error =
        plain != path ? sys_status_by_path(inside(folder, plain).c_str(), status) : ENOENT;
    if (error == 0 && !status.directory)
        files.push_back(plain);
    else if (error != 0)
        trouble_unless_gone(out, inside(folder, plain), error);
    std::vector<std::string> makers;
    find_makers(out, folder, "", entry, 0, seen, makers);
    for (std::string& file : makers)
        if (file != path && std::find(files.begin(), files.end(), file) == files.end())
            files.push_back(std::move(file));
    return files;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + escape_text(name);
    return text;
}

// The entry against its file in the folder: the one at the path -x writes
// it to decides alone, as it is what rebuild.sh packs. Only where it is not
// there do the files that could have made the entry stand in: the one
// file, or several that all hold its bytes; else a line names them.
void compare_entry(report& out, const std::string& folder, const entry_text& entry,
                   std::uint64_t size, const std::string& path, const byte_source& data,
                   listings& seen) {
    const file_verdict own = compare_file(out, data, size, inside(folder, path));
    if (out.failed)
        return;
    if (own.kind != file_verdict::missing) {
        tell_verdict(out, own, size, path);
        return;
    }
    const std::vector<std::string> others = stand_ins(out, folder, entry, path, seen);
    if (others.empty()) {
        say_difference(out, "missing", path, "not in the folder");
        return;
    }
    std::vector<file_verdict> found;
    for (const std::string& file : others) {
        found.push_back(compare_file(out, data, size, inside(folder, file)));
        if (out.failed)
            return;
    }
    const auto same = [](const file_verdict& v) { return v.kind == file_verdict::same; };
    if (others.size() == 1 || std::all_of(found.begin(), found.end(), same)) {
        tell_verdict(out, found.front(), size, path);
        return;
    }
    for (const file_verdict& v : found)
        if (v.kind == file_verdict::trouble)
            tell_verdict(out, v, size, path);
    say_difference(out, "several", path,
                   "several files in the folder could have made it: " + joined(others));
}

// The status so far, or TROUBLE with the compare's failure handed on.
int finished(report& out, failure& failed) {
    if (out.output.json) {
        (void)json_element(out);
        print_line("]}", false);
    }
    if (!out.failed)
        return out.status;
    failed = std::move(out.failed);
    return TROUBLE;
}

} // namespace

int compare_with_folder(image_reader& reader, const char* image_path, const entry_walk& start,
                        const char* folder, const unpack_options& options,
                        const listing_options& listing, failure& failed) {
    // The whole image is checked in its one walk before anything is compared.
    image_plan plan;
    if ((failed = plan_checked(reader, image_path, start, options.budget, plan)))
        return TROUBLE;
    selection chosen = start_selection(options);
    choose_files(plan, chosen);
    report out{listing};
    if (takes_every_entry(options)) {
        const file_verdict shell = compare_file(out, {&reader, image_path, IN_THE_IMAGE, 0},
                                                plan.prefix, inside(folder, SHELL_FILE));
        if (!out.failed)
            tell_verdict(out, shell, plan.prefix, SHELL_FILE);
    }
    listings seen;
    for (std::size_t i = 0; i < plan.files.size() && !out.failed; ++i) {
        const planned_file& file = plan.files[i];
        if (file.wanted)
            compare_entry(out, folder, text_of(plan, i), file.size, path_of(plan, i),
                          {&reader, image_path, IN_THE_IMAGE, file.offset}, seen);
    }
    if (!out.failed)
        out.failed = changed_failure(reader, image_path);
    if (!out.failed && report_unmatched(image_path, chosen) != 0)
        out.status = TROUBLE;
    return finished(out, failed);
}

namespace {

// Where the orders of the entries both hold first part: the entry this
// image has there, and the one the other has, each with its number.
void compare_order(report& out, const image_plan& theirs, const image_plan& ours,
                   const std::vector<std::pair<std::size_t, std::size_t>>& both,
                   const char* other_path, const char* image_path) {
    std::vector<std::size_t> in_their_order;
    for (const auto& pair : both)
        in_their_order.push_back(pair.first);
    std::sort(in_their_order.begin(), in_their_order.end());
    for (std::size_t k = 0; k < both.size(); ++k) {
        if (both[k].first == in_their_order[k])
            continue;
        const std::uint64_t mine = both[k].second + 1, other = in_their_order[k] + 1;
        const char* other_at = path_of(theirs, in_their_order[k]);
        say_difference(out, "order", path_of(ours, both[k].second),
                       "in another order: where " + std::string(image_path) + " has it (entry " +
                           std::to_string(mine) + "), " + other_path + " has " +
                           escape_text(other_at) + " (entry " + std::to_string(other) + ")",
                       {std::to_string(mine), std::to_string(other)}, other_at);
        return;
    }
}

} // namespace

int compare_images(image_reader& other, const char* other_path, const entry_walk& other_start,
                   image_reader& reader, const char* image_path, const entry_walk& start,
                   const unpack_options& options, const listing_options& listing, failure& failed) {
    // The budget is the image's, not the one it is compared with.
    image_plan theirs, ours;
    if ((failed = plan_checked(other, other_path, other_start, {}, theirs)) ||
        (failed = plan_checked(reader, image_path, start, options.budget, ours)))
        return TROUBLE;
    report out{listing};
    selection chosen = start_selection(options);
    choose_files(theirs, chosen);
    choose_files(ours, chosen);
    if (takes_every_entry(options))
        compare_stretches(out, SHELL_FILE, {&other, other_path, IN_THE_IMAGE, 0}, theirs.prefix,
                          {&reader, image_path, IN_THE_IMAGE, 0}, ours.prefix, other_path,
                          image_path);
    // By the paths the plans hold, which stay where they are.
    std::unordered_map<std::string_view, std::size_t> in_other;
    for (std::size_t j = 0; j < theirs.files.size(); ++j)
        in_other.emplace(path_of(theirs, j), j);
    std::vector<std::pair<std::size_t, std::size_t>> both;
    std::unordered_set<std::string_view> in_image;
    for (std::size_t i = 0; i < ours.files.size() && !out.failed; ++i) {
        const std::string_view path = path_of(ours, i);
        if (!ours.files[i].wanted)
            continue;
        in_image.insert(path);
        auto found = in_other.find(path);
        if (found == in_other.end()) {
            say_difference(out, "only-in-image", std::string(path),
                           std::string("only in ") + image_path);
            continue;
        }
        const planned_file& a = theirs.files[found->second];
        const planned_file& b = ours.files[i];
        compare_stretches(out, std::string(path), {&other, other_path, IN_THE_IMAGE, a.offset},
                          a.size, {&reader, image_path, IN_THE_IMAGE, b.offset}, b.size, other_path,
                          image_path);
        both.emplace_back(found->second, i);
    }
    if (out.failed)
        return finished(out, failed);
    for (std::size_t j = 0; j < theirs.files.size(); ++j)
        if (theirs.files[j].wanted && in_image.count(path_of(theirs, j)) == 0)
            say_difference(out, "only-in-other", path_of(theirs, j),
                           std::string("only in ") + other_path);
    compare_order(out, theirs, ours, both, other_path, image_path);
    // Of the whole images: only where every entry is compared.
    if (takes_every_entry(options))
        say_image_growth(out, theirs.length, other_path, ours.length, image_path);
    out.failed = changed_failure(other, other_path);
    if (!out.failed)
        out.failed = changed_failure(reader, image_path);
    if (!out.failed && report_unmatched(image_path, chosen) != 0)
        out.status = TROUBLE;
    return finished(out, failed);
}
