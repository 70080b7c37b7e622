#include "lsfs/listing.h"

#include "common/output.h"
#include "common/text.h"
#include "image/image.h"
#include "image/walk.h"
#include "unpack/plan.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int digits(std::uint64_t value) {
    return static_cast<int>(std::to_string(value).size());
}

// Columns on a terminal that `text`, valid UTF-8 once escaped, takes: one
// per character.
int columns(const std::string& text) {
    return static_cast<int>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// `text` and the spaces that fill it to `width` columns.
std::string padded(const std::string& text, int width) {
    return text + std::string(static_cast<std::size_t>(std::max(0, width - columns(text))), ' ');
}

// `value` right-aligned in `width` columns.
std::string aligned(std::uint64_t value, int width) {
    const std::string digits = std::to_string(value);
    return std::string(
               static_cast<std::size_t>(std::max(0, width - static_cast<int>(digits.size()))),
               ' ') +
           digits;
}

// The image is checked whole before its first line is printed; each line
// ends with the path that -x writes the entry to. Where patterns chose the
// entries (`chosen`), the summary says how many of all.
void list(const image_plan& plan, bool chosen) {
    int type_width = 4;
    int name_width = 4;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        type_width = std::max(type_width, columns(escape_text(text_of(plan, i).type)));
        name_width = std::max(name_width, columns(escape_text(text_of(plan, i).name)));
    }
    // Offsets and sizes never exceed the image's length.
    const int number_width = digits(plan.length);
    const int offset_width = std::max(number_width, 6);
    const int size_width = std::max(number_width, 4);
    const int entry_width = std::max(digits(plan.files.size()), 5);
    char line[128];
    std::snprintf(line, sizeof line, "%*s  %*s  %*s  ", entry_width, "entry", offset_width,
                  "offset", size_width, "size");
    print_line(line + padded("type", type_width) + "  " + padded("name", name_width) + "  path",
               false);
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        if (!plan.files[i].wanted)
            continue;
        const entry_text entry = text_of(plan, i);
        print_line(
            aligned(i + 1, entry_width) + "  " + aligned(header_of(plan.files[i]), offset_width) +
                "  " + aligned(plan.files[i].size, size_width) + "  " +
                padded(escape_text(entry.type), type_width) + "  " +
                padded(escape_text(entry.name), name_width) + "  " + escape_text(path_of(plan, i)),
            false);
    }
    const auto wanted = [](const planned_file& file) { return file.wanted; };
    const std::string listed =
        chosen
            ? std::to_string(std::count_if(plan.files.begin(), plan.files.end(), wanted)) + " of "
            : "";
    std::snprintf(line, sizeof line,
                  "%zu entries, prefix %" PRIu64 " bytes, image %" PRIu64 " bytes",
                  plan.files.size(), plan.prefix, plan.length);
    print_line(listed + line, false);
}

// The listing for scripts: no heading and no summary, one line per entry
// with its six fields separated by one tab, the path last; a tab or newline
// in a name is escaped like any other control byte.
void list_for_scripts(const image_plan& plan) {
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        if (!plan.files[i].wanted)
            continue;
        const entry_text entry = text_of(plan, i);
        print_line(std::to_string(i + 1) + '\t' + std::to_string(header_of(plan.files[i])) + '\t' +
                       std::to_string(plan.files[i].size) + '\t' + escape_text(entry.type) + '\t' +
                       escape_text(entry.name) + '\t' + escape_text(path_of(plan, i)),
                   false);
    }
}

} // namespace

int list_chosen(image_reader& reader, const char* image_path, const entry_walk& start,
                const unpack_options& options, const listing_options& listing, failure& failed) {
    image_plan plan;
    image_fault fault;
    if (!plan_entries(reader, start, plan, fault)) {
        failed = image_failure(reader, image_path, fault);
        return 1;
    }
    selection chosen = start_selection(options);
    choose_files(plan, chosen);
    if (listing.for_scripts)
        list_for_scripts(plan);
    else
        list(plan, !options.patterns.empty() || !options.excludes.empty());
    return report_unmatched(image_path, chosen);
}
