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

// `text` right-aligned in `width` columns.
std::string aligned(const std::string& text, int width) {
    return std::string(static_cast<std::size_t>(std::max(0, width - static_cast<int>(text.size()))),
                       ' ') +
           text;
}
std::string aligned(std::uint64_t value, int width) {
    return aligned(std::to_string(value), width);
}

// A size in the listing: in bytes, or as ls -lh shows it.
std::string size_text(std::uint64_t size, const listing_options& output) {
    return output.human ? human_size(size) : std::to_string(size);
}

// "prefix 51 bytes, image 999 bytes", and with a budget "image 999 of
// 1048576 bytes (0.1%), 1047577 free"; -h's sizes stand without "bytes".
std::string summary_sizes(const image_plan& plan, const listing_options& output,
                          const size_budget& budget) {
    const char* bytes = output.human ? "" : " bytes";
    std::string text = "prefix " + size_text(plan.prefix, output) + bytes + ", image " +
                       size_text(plan.length, output);
    if (!budget.given)
        return text + bytes;
    char share[32];
    // An image over its budget is never listed: the share is at most 100%.
    std::snprintf(share, sizeof share, "%.1f",
                  budget.most == 0 ? 100.0
                                   : 100.0 * static_cast<double>(plan.length) /
                                         static_cast<double>(budget.most));
    return text + " of " + size_text(budget.most, output) + bytes + " (" + share + "%), " +
           size_text(budget.most - plan.length, output) + " free";
}

// The image is checked whole before its first line is printed; each line
// ends with the path that -x writes the entry to. Where patterns chose the
// entries (`chosen`), the summary says how many of all.
void list(const image_plan& plan, bool chosen, const listing_options& output,
          const size_budget& budget) {
    int type_width = 4;
    int name_width = 4;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        type_width = std::max(type_width, columns(escape_text(text_of(plan, i).type)));
        name_width = std::max(name_width, columns(escape_text(text_of(plan, i).name)));
    }
    // Offsets and sizes never exceed the image's length.
    const int number_width = digits(plan.length);
    const int offset_width = std::max(number_width, 6);
    int size_width = std::max(number_width, 4);
    if (output.human) {
        size_width = 4;
        for (const planned_file& file : plan.files)
            size_width = std::max(size_width, static_cast<int>(human_size(file.size).size()));
    }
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
                "  " + aligned(size_text(plan.files[i].size, output), size_width) + "  " +
                padded(escape_text(entry.type), type_width) + "  " +
                padded(escape_text(entry.name), name_width) + "  " + escape_text(path_of(plan, i)),
            false);
    }
    const auto wanted = [](const planned_file& file) { return file.wanted; };
    const std::string listed =
        chosen
            ? std::to_string(std::count_if(plan.files.begin(), plan.files.end(), wanted)) + " of "
            : "";
    print_line(listed + std::to_string(plan.files.size()) + " entries, " +
                   summary_sizes(plan, output, budget),
               false);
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
    if ((failed = plan_checked(reader, image_path, start, options.budget, plan)))
        return 1;
    selection chosen = start_selection(options);
    choose_files(plan, chosen);
    if (listing.for_scripts)
        list_for_scripts(plan);
    else
        list(plan, !options.patterns.empty() || !options.excludes.empty(), listing, options.budget);
    return report_unmatched(image_path, chosen);
}
