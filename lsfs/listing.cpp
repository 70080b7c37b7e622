#include "lsfs/listing.h"

#include "common/output.h"
#include "common/sha256.h"
#include "common/text.h"
#include "image/digest.h"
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

// Each chosen entry's digest, and the shell's, for --sha256: made before
// the first line, so that nothing is listed of an image that can't be read.
struct listed_digests {
    std::vector<sha256_digest> files;
    sha256_digest shell = {};
};

failure make_digests(image_reader& reader, const char* image_path, const image_plan& plan,
                     listed_digests& digests) {
    sha256_context context;
    digests.files.resize(plan.files.size());
    if (failure failed = digest_stretch(reader, image_path, 0, plan.prefix, context, digests.shell))
        return failed;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const planned_file& file = plan.files[i];
        if (file.wanted)
            if (failure failed = digest_stretch(reader, image_path, file.offset, file.size, context,
                                                digests.files[i]))
                return failed;
    }
    return {};
}

// The widths of a listing's columns, as wide as their widest cell.
struct column_widths {
    int entry, offset, size, type, name;
};

// Each entry's type and name as shown, made once for the widths and the
// lines.
struct shown_texts {
    std::vector<std::string> types, names;
};

shown_texts shown_of(const image_plan& plan) {
    shown_texts shown;
    shown.types.reserve(plan.files.size());
    shown.names.reserve(plan.files.size());
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const entry_text entry = text_of(plan, i);
        shown.types.push_back(escape_text(entry.type));
        shown.names.push_back(escape_text(entry.name));
    }
    return shown;
}

column_widths widths_of(const image_plan& plan, const shown_texts& shown,
                        const listing_options& output) {
    column_widths widths{std::max(digits(plan.files.size()), 5), 0, 0, 4, 4};
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        widths.type = std::max(widths.type, columns(shown.types[i]));
        widths.name = std::max(widths.name, columns(shown.names[i]));
    }
    // Offsets and sizes never exceed the image's length.
    const int number_width = digits(plan.length);
    widths.offset = std::max(number_width, 6);
    widths.size = std::max(number_width, 4);
    if (output.human) {
        widths.size = 4;
        for (const planned_file& file : plan.files)
            widths.size = std::max(widths.size, static_cast<int>(human_size(file.size).size()));
    }
    return widths;
}

// The image is checked whole before its first line is printed; each line
// ends with the path that -x writes the entry to. Where patterns chose the
// entries (`chosen`), the summary says how many of all.
void list(const image_plan& plan, bool chosen, const listing_options& output,
          const size_budget& budget, const listed_digests& digests) {
    const shown_texts shown = shown_of(plan);
    const column_widths w = widths_of(plan, shown, output);
    const std::string digest_heading = output.sha256 ? padded("sha256", 64) + "  " : "";
    print_line(aligned("entry", w.entry) + "  " + aligned("offset", w.offset) + "  " +
                   aligned("size", w.size) + "  " + digest_heading + padded("type", w.type) + "  " +
                   padded("name", w.name) + "  path",
               false);
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        if (!plan.files[i].wanted)
            continue;
        const std::string digest = output.sha256 ? sha256_hex(digests.files[i]) + "  " : "";
        print_line(aligned(i + 1, w.entry) + "  " + aligned(header_of(plan.files[i]), w.offset) +
                       "  " + aligned(size_text(plan.files[i].size, output), w.size) + "  " +
                       digest + padded(shown.types[i], w.type) + "  " +
                       padded(shown.names[i], w.name) + "  " + escape_text(path_of(plan, i)),
                   false);
    }
    const auto wanted = [](const planned_file& file) { return file.wanted; };
    const std::string listed =
        chosen
            ? std::to_string(std::count_if(plan.files.begin(), plan.files.end(), wanted)) + " of "
            : "";
    print_line(listed + std::to_string(plan.files.size()) + " entries, " +
                   summary_sizes(plan, output, budget) +
                   (output.sha256 ? ", shell sha256 " + sha256_hex(digests.shell) : ""),
               false);
}

// The listing for scripts: no heading and no summary, one line per entry
// with its six fields (seven with --sha256, the digest after the size)
// separated by one tab, the path last; a tab or newline in a name is
// escaped like any other control byte.
void list_for_scripts(const image_plan& plan, const listing_options& output,
                      const listed_digests& digests) {
    std::string line;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        if (!plan.files[i].wanted)
            continue;
        const entry_text entry = text_of(plan, i);
        line.clear();
        for (const std::uint64_t number :
             {std::uint64_t{i + 1}, header_of(plan.files[i]), std::uint64_t{plan.files[i].size}})
            line.append(std::to_string(number)).push_back('\t');
        if (output.sha256)
            line.append(sha256_hex(digests.files[i])).push_back('\t');
        line.append(escape_text(entry.type)).push_back('\t');
        line.append(escape_text(entry.name)).push_back('\t');
        line.append(escape_text(path_of(plan, i)));
        print_line(line, false);
    }
}

// The listing as one JSON document: the image's sizes (and budget), then an
// array of the chosen entries, one to a line; a name, type or path that is
// not UTF-8 comes with its exact bytes in hexadecimal too.
void list_as_json(const char* image_path, const image_plan& plan, const listing_options& output,
                  const size_budget& budget, const listed_digests& digests) {
    std::string head = "{" + json_text_member("image", image_path) +
                       ", \"prefix\": " + std::to_string(plan.prefix) +
                       ", \"size\": " + std::to_string(plan.length);
    if (budget.given)
        head += ", \"budget\": " + std::to_string(budget.most) +
                ", \"free\": " + std::to_string(budget.most - plan.length);
    if (output.sha256)
        head += ", \"shell_sha256\": \"" + sha256_hex(digests.shell) + '"';
    print_line(head + ", \"entries\": [", false);
    const char* separator = "";
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const planned_file& file = plan.files[i];
        if (!file.wanted)
            continue;
        const entry_text entry = text_of(plan, i);
        std::string line = std::string(separator) + "{\"number\": " + std::to_string(i + 1) +
                           ", \"offset\": " + std::to_string(header_of(file)) +
                           ", \"size\": " + std::to_string(file.size) + ", " +
                           json_text_member("name", entry.name) + ", " +
                           json_text_member("type", entry.type) + ", " +
                           json_text_member("path", path_of(plan, i));
        if (output.sha256)
            line += ", \"sha256\": \"" + sha256_hex(digests.files[i]) + '"';
        print_line(line + "}", false);
        separator = ",";
    }
    print_line("]}", false);
}

} // namespace

int list_chosen(image_reader& reader, const char* image_path, const entry_walk& start,
                const unpack_options& options, const listing_options& listing, failure& failed) {
    image_plan plan;
    if ((failed = plan_checked(reader, image_path, start, options.budget, plan)))
        return 1;
    selection chosen = start_selection(options);
    choose_files(plan, chosen);
    listed_digests digests;
    if (listing.sha256 && (failed = make_digests(reader, image_path, plan, digests)))
        return 1;
    const bool some = !takes_every_entry(options);
    if (listing.json)
        list_as_json(image_path, plan, listing, options.budget, digests);
    else if (listing.for_scripts)
        list_for_scripts(plan, listing, digests);
    else
        list(plan, some, listing, options.budget, digests);
    return report_unmatched(image_path, chosen);
}
