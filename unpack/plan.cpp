/*
 * Turns a walk of an image into a plan that the other functions look things up in by an entry's
 * index. Names, types and paths lie end to end in two strings, and each file holds 32-bit offsets
 * into them, so text_of, path_of and argument_of are the way to read them. Entries are read first,
 * then placed, as placement needs the whole list; the budget check, the choice of files and the
 * notes on changed paths all use the placed paths. The reason no script can be written is settled
 * during placement and kept in the plan.
 */
#include "unpack/plan.h"

#include "common/fail.h"
#include "common/file.h"
#include "common/text.h"
#include "image/image.h"
#include "image/walk.h"

#include <algorithm>
#include <cstring>

namespace {

std::string shown(const entry_text& entry) {
    return "entry " + std::to_string(entry.number) + " (" + std::string(entry.name) + " " +
           std::string(entry.type) + ")";
}

// Why orv-mkfs can't pack the entry again from `where`, or nothing.
std::string not_packable(const entry_text& entry, const placement& where) {
    // Entry numbers start at 1, so the fixed components are numbers 1 to BUILTIN_COMPONENT_COUNT
    // and the table index is one less. They return before the checks below, since the script's
    // list starts after them and never uses their argument.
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
    // Each reason starts with "; " so that they can be joined in any combination. The first
    // semicolon then becomes a colon: "...is written as bin/a: its name is absolute; its name
    // holds . or .. as a folder".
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

// One walk, which checks the whole image, gives every entry; an image
// written to meanwhile fails at its end.
bool read_entries(image_reader& reader, const entry_walk& start, image_plan& plan,
                  image_fault& fault) {
    plan = {};
    // The walk moves a copy, so the caller's start stays where it was.
    entry_walk walk = start;
    image_entry entry;
    walk_step step;
    while ((step = next_entry(reader, walk, entry, fault)) == walk_step::entry) {
        planned_file file;
        // The offset is that of the data, past the header; header_of subtracts the same size to
        // get back.
        file.offset = entry.offset + ENTRY_HEADER_SIZE;
        file.size = entry.size;
        // Taken before the texts are appended, so it points at the name; the type follows after
        // the name's NUL. An offset stays right when the string grows and moves, where a pointer
        // would not.
        file.text_at = static_cast<std::uint32_t>(plan.texts.size());
        plan.files.push_back(file);
        plan.texts.append(entry.name).push_back('\0');
        plan.texts.append(entry.type).push_back('\0');
    }
    plan.prefix = walk.first_header;
    plan.length = walk.image_length;
    // The loop also stops on a fault, so the last step must be the end of the walk before the
    // check for changes counts.
    return step == walk_step::end && unchanged_since_start(reader, fault);
}

// Room kept for the image's path, which rebuild.sh is given only when it
// runs: as long as most systems let a path be.
constexpr std::uint64_t IMAGE_PATH_ROOM = 4096;

// Whether `exec orv-mkfs OUT FILE...` would pass the system's limits on a
// command line, where the kernel would refuse it.
bool over_argument_limits(const image_plan& plan) {
    const argument_limits limits = sys_argument_limits_now();
    // Counts each word with its NUL and its pointer: with 8-byte pointers, 9 for orv-mkfs, 4097
    // for the image's path and 16 for the two pointers, 4122 in all.
    std::uint64_t total = sizeof "orv-mkfs" + IMAGE_PATH_ROOM + 1 + 2 * sizeof(char*);
    for (std::size_t i = BUILTIN_COMPONENT_COUNT; i < plan.files.size(); ++i) {
        // For e/f.txt this adds 7 + 1 + 8 = 16 bytes with 8-byte pointers.
        total += std::strlen(argument_of(plan, i)) + 1 + sizeof(char*);
    }
    return total > limits.total;
}

// Every path, decided before anything is written, with the name that the
// script gives each file, and why there can be no script, if there can't.
void place_files(image_plan& plan, const path_rules& rules) {
    path_plan paths = start_plan(rules);
    // This pass must be finished before the first place_entry, or an early file could take a path
    // that a later entry needs as a folder.
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        reserve_folders(paths, text_of(plan, i).name, text_of(plan, i).type);
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const entry_text entry = text_of(plan, i);
        const placement where = place_entry(paths, entry.name, entry.type);
        planned_file& file = plan.files[i];
        file.absolute = where.absolute;
        file.dots = where.dots;
        file.renamed = where.renamed;
        // Only the first entry that can't be packed again is named; later ones leave the reason
        // alone.
        if (plan.no_script.empty())
            plan.no_script = not_packable(entry, where);
        file.path_at = static_cast<std::uint32_t>(plan.paths.size());
        plan.paths.append(where.path).push_back('\0');
        // The argument shares the path's text unless it differs, which saves a second copy for
        // most images' worth of entries and leaves argument_of a string to return even where there
        // is no argument.
        file.argument_at = file.path_at;
        if (!where.argument.empty() && where.argument != where.path) {
            file.argument_at = static_cast<std::uint32_t>(plan.paths.size());
            plan.paths.append(where.argument).push_back('\0');
        }
    }
    if (plan.files.size() <= BUILTIN_COMPONENT_COUNT && plan.no_script.empty())
        plan.no_script = "the image holds no entry after the eight fixed components";
    // Tested last, and only where there are entries past the fixed ones, so the subtraction below
    // can't wrap.
    if (plan.no_script.empty() && over_argument_limits(plan))
        plan.no_script = "its " + std::to_string(plan.files.size() - BUILTIN_COMPONENT_COUNT) +
                         " files would pass the system's limit on the length of a command line";
}

} // namespace

// Takes an index from 0 and gives a number from 1. The views point into the plan's texts, so they
// last only until those change.
entry_text text_of(const image_plan& plan, std::size_t i) {
    const char* name = plan.texts.c_str() + plan.files[i].text_at;
    return {i + 1, name, name + std::strlen(name) + 1};
}

const char* path_of(const image_plan& plan, std::size_t i) {
    return plan.paths.c_str() + plan.files[i].path_at;
}

const char* argument_of(const image_plan& plan, std::size_t i) {
    return plan.paths.c_str() + plan.files[i].argument_at;
}

bool plan_entries(image_reader& reader, const entry_walk& start, image_plan& plan,
                  image_fault& fault) {
    // On failure the plan may hold the entries read so far, but none has been placed.
    if (!read_entries(reader, start, plan, fault))
        return false;
    place_files(plan, host_rules());
    return true;
}

// Steps through the files and the kept data together, both by rising offset, so one pass is
// enough. Matches are gathered first and written to the plan only once all have fitted, so it
// never holds a part of them.
failure take_kept_apart(image_plan& plan, image_reader& reader, spooled_stream& spooled) {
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
    // The counts differ only where the loop broke off at data that fits no entry by offset and
    // size. With nothing kept apart both are 0, and nothing changes.
    if (holders.size() == spooled.apart.size()) {
        for (std::size_t k = 0; k < holders.size(); ++k)
            plan.files[holders[k]].apart = spooled.apart[k].fd;
        return {};
    }
    stream_failure failed;
    if (!put_back(reader.fd, spooled, failed))
        return temporary_folder_failure(failed.spool_error);
    return {};
}

// How many of the largest entries an image over its budget names.
constexpr std::size_t LARGEST_SHOWN = 5;

// An image exactly as large as the budget passes. With 1050 bytes against 1000, the failure says
// 50 over.
failure check_budget(const image_plan& plan, const char* image_path, const size_budget& budget) {
    if (!budget.given || plan.length <= budget.most)
        return {};
    failure over{image_path, std::to_string(plan.length) + " bytes, " +
                                 std::to_string(plan.length - budget.most) +
                                 " over the budget of " + std::to_string(budget.most) + " (" +
                                 human_size(budget.most) + ")"};
    std::vector<std::size_t> largest(plan.files.size());
    for (std::size_t i = 0; i < largest.size(); ++i)
        largest[i] = i;
    const std::size_t shown = std::min(LARGEST_SHOWN, largest.size());
    // Largest first, and of those as large, the first in the image.
    std::partial_sort(largest.begin(), largest.begin() + static_cast<std::ptrdiff_t>(shown),
                      largest.end(), [&](std::size_t a, std::size_t b) {
                          // The index decides ties because partial_sort doesn't keep the order of
                          // equal elements.
                          return plan.files[a].size != plan.files[b].size
                                     ? plan.files[a].size > plan.files[b].size
                                     : a < b;
                      });
    // The first size listed is the largest and so has the most digits; the padding below can't go
    // under zero. The test for 0 keeps front() off an empty list.
    const std::size_t width =
        shown == 0 ? 0 : std::to_string(plan.files[largest.front()].size).size();
    for (std::size_t k = 0; k < shown; ++k) {
        const std::string size = std::to_string(plan.files[largest[k]].size);
        over.notes.push_back("  " + std::string(width - size.size(), ' ') + size + "  " +
                             escape_text(path_of(plan, largest[k])));
    }
    return over;
}

failure plan_checked(image_reader& reader, const char* image_path, const entry_walk& start,
                     const size_budget& budget, image_plan& plan) {
    image_fault fault;
    if (!plan_entries(reader, start, plan, fault))
        return image_failure(reader, image_path, fault);
    return check_budget(plan, image_path, budget);
}

// Needs the entries placed, as patterns are matched against the path written rather than the
// entry's own name.
void choose_files(image_plan& plan, selection& chosen) {
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        plan.files[i].wanted = is_chosen(chosen, path_of(plan, i));
}

void note_placements(const image_plan& plan, const char* image_path) {
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        if (plan.files[i].wanted)
            note_placement(image_path, text_of(plan, i), plan.files[i], path_of(plan, i));
}

// Two entries a.txt are written as a.txt and a.1.txt. Asked for a.txt, the first loop finds both
// and returns both numbers; asked for a.1.txt, it finds neither, and the second loop finds the
// later entry by its placed path.
std::vector<std::uint64_t> entries_unpacked_to(const image_plan& plan, std::string_view path) {
    const path_rules rules = host_rules();
    const std::vector<std::string> wanted = parts_inside(path, rules);
    std::vector<std::uint64_t> numbers;
    // An empty list would otherwise equal that of each entry whose own name is absolute or holds
    // "..".
    if (wanted.empty())
        return numbers;
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        if (parts_inside(numbered(text_of(plan, i).name, text_of(plan, i).type, 0), rules) ==
            wanted)
            numbers.push_back(i + 1);
    if (numbers.size() > 1)
        return numbers;
    // A single match by name is dropped, since that entry may have been placed elsewhere; the
    // placed path decides.
    numbers.clear();
    for (std::size_t i = 0; i < plan.files.size() && numbers.empty(); ++i)
        if (parts_inside(path_of(plan, i), rules) == wanted)
            numbers.push_back(i + 1);
    return numbers;
}
