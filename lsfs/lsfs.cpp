#include "lsfs/lsfs.h"

#include "common/fail.h"
#include "common/file.h"
#include "common/kernel_copy.h"
#include "common/output.h"
#include "common/text.h"
#include "image/image.h"
#include "image/reader.h"
#include "image/stream.h"
#include "image/walk.h"
#include "lsfs/command.h"
#include "lsfs/compare.h"
#include "unpack/unpack.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

const char VERSION[] = "orv-lsfs " ORV_VERSION;

// As GNU tools have it, for every command, -d's too.
constexpr int USAGE_MISTAKE = 2;

image_reader reader;

constexpr int STDIN_FD = 0;
constexpr int STDOUT_FD = 1;

bool all_digits(const char* text) {
    return *text != '\0' && std::strspn(text, "0123456789") == std::strlen(text);
}

// Digits only, from 1 up; no sign, no blanks.
bool parse_entry_number(const char* text, std::uint64_t& number) {
    number = 0;
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return false;
        unsigned digit = static_cast<unsigned>(*text - '0');
        if (number > (UINT64_MAX - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    return number != 0;
}

int digits(std::uint64_t value) {
    return static_cast<int>(std::to_string(value).size());
}

// Which entries a listing shows, by number from 1: all where `shown` is
// empty.
bool is_shown(const std::vector<bool>& shown, std::uint64_t number) {
    return shown.empty() || shown[number - 1];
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

// The image is checked whole before its first line is printed; each line
// ends with the path that -x writes the entry to.
void list(const char* image_path, const entry_walk& start, const std::vector<bool>& shown,
          const std::vector<std::string>& paths) {
    entry_walk walk = start;
    int type_width = 4;
    int name_width = 4;
    walk_all(reader, image_path, walk, [&](const image_entry& entry) {
        type_width = std::max(type_width, columns(escape_text(entry.type)));
        name_width = std::max(name_width, columns(escape_text(entry.name)));
    });
    // Offsets and sizes never exceed the image's length.
    const int number_width = digits(walk.image_length);
    const int offset_width = std::max(number_width, 6);
    const int size_width = std::max(number_width, 4);
    const int entry_width = std::max(digits(walk.entries), 5);
    char line[128];
    std::snprintf(line, sizeof line, "%*s  %*s  %*s  ", entry_width, "entry", offset_width,
                  "offset", size_width, "size");
    print_line(line + padded("type", type_width) + "  " + padded("name", name_width) + "  path",
               false);
    entry_walk again = start;
    walk_all(reader, image_path, again, [&](const image_entry& entry) {
        if (!is_shown(shown, entry.number))
            return;
        std::snprintf(line, sizeof line, "%*" PRIu64 "  %*" PRIu64 "  %*" PRIu32 "  ", entry_width,
                      entry.number, offset_width, entry.offset, size_width, entry.size);
        print_line(line + padded(escape_text(entry.type), type_width) + "  " +
                       padded(escape_text(entry.name), name_width) + "  " +
                       escape_text(paths[entry.number - 1]),
                   false);
    });
    // With patterns, how many were listed of how many.
    const std::string listed =
        shown.empty() ? "" : std::to_string(std::count(shown.begin(), shown.end(), true)) + " of ";
    std::snprintf(line, sizeof line,
                  "%" PRIu64 " entries, prefix %" PRIu64 " bytes, image %" PRIu64 " bytes",
                  walk.entries, walk.first_header, walk.image_length);
    print_line(listed + line, false);
}

// The listing for scripts: no heading and no summary, one line per entry
// with its six fields separated by one tab, the path last; a tab or newline
// in a name is escaped like any other control byte.
void list_for_scripts(const char* image_path, const entry_walk& start,
                      const std::vector<bool>& shown, const std::vector<std::string>& paths) {
    entry_walk walk = start;
    walk_all(reader, image_path, walk, [](const image_entry&) {});
    entry_walk again = start;
    walk_all(reader, image_path, again, [&](const image_entry& entry) {
        if (!is_shown(shown, entry.number))
            return;
        std::string line = std::to_string(entry.number) + '\t' + std::to_string(entry.offset) +
                           '\t' + std::to_string(entry.size) + '\t' + escape_text(entry.type) +
                           '\t' + escape_text(entry.name) + '\t' +
                           escape_text(paths[entry.number - 1]);
        print_line(line, false);
    });
}

// A listing of the entries whose path the patterns choose, of every entry
// where there are none; the whole image is checked either way.
int list_chosen(const char* image_path, const entry_walk& start, const unpack_options& options,
                bool for_scripts) {
    const std::vector<std::string> paths = unpack_paths(reader, image_path, start);
    std::vector<bool> shown;
    selection chosen = start_selection(options);
    if (!options.patterns.empty() || !options.excludes.empty())
        for (const std::string& path : paths)
            shown.push_back(is_chosen(chosen, path));
    if (for_scripts)
        list_for_scripts(image_path, start, shown, paths);
    else
        list(image_path, start, shown, paths);
    return report_unmatched(image_path, chosen);
}

// "9 and 10", "9, 10 and 12".
std::string listed(const std::vector<std::uint64_t>& numbers) {
    std::string text;
    for (std::size_t i = 0; i < numbers.size(); ++i)
        text += (i == 0                    ? ""
                 : i + 1 == numbers.size() ? " and "
                                           : ", ") +
                std::to_string(numbers[i]);
    return text;
}

// A path as parts_inside finds it, its parts joined by '/'.
std::string as_found(std::string_view path) {
    std::string joined;
    for (const std::string& part : parts_inside(path, host_rules()))
        joined += (joined.empty() ? "" : "/") + part;
    return joined;
}

// `path` up to its type: the text before the last '.' of its last part.
std::string_view before_type(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    return dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)
               ? path
               : path.substr(0, dot);
}

// Whether `path` is `wanted` with a number before its type, as -x numbers a
// second entry of one name and type.
bool is_numbered(std::string_view path, std::string_view wanted) {
    const std::string_view base = before_type(wanted);
    const std::string_view type = wanted.substr(base.size());
    if (path.size() <= wanted.size() + 1 || path.substr(0, base.size()) != base ||
        path.substr(path.size() - type.size()) != type || path[base.size()] != '.')
        return false;
    const std::string_view number = path.substr(base.size() + 1, path.size() - wanted.size() - 1);
    return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

// For a path that names no entry, the path of one it was likely meant for:
// the same in another case, the same name with another type, or the same
// numbered; empty where there is none.
std::string path_to_use(const entry_walk& start, const char* image_path, std::string_view asked) {
    const std::string wanted = as_found(asked);
    if (wanted.empty())
        return {};
    std::vector<std::string> paths = unpack_paths(reader, image_path, start);
    for (std::string& path : paths)
        path = as_found(path);
    for (const std::string& path : paths)
        if (upper_case_name(path) == upper_case_name(wanted))
            return path;
    for (const std::string& path : paths)
        if (before_type(path) == before_type(wanted))
            return path;
    for (const std::string& path : paths)
        if (is_numbered(path, wanted))
            return path;
    return {};
}

bool all_zeros(const char* text) {
    return *text != '\0' && std::strspn(text, "0") == std::strlen(text);
}

// The entry that `wanted` names, by number, or by the path that -x writes
// it to, by the same plan; 0 where there is none, after a line that says why.
std::uint64_t entry_named(const char* image_path, const entry_walk& start, std::uint64_t entries,
                          const char* wanted) {
    std::uint64_t number = 0;
    if (all_digits(wanted)) {
        if (parse_entry_number(wanted, number) && number <= entries)
            return number;
        warn_with_reason(image_path, "no entry " + std::string(wanted) + ": its entries are 1 to " +
                                         std::to_string(entries));
        return 0;
    }
    const std::vector<std::uint64_t> numbers =
        entries_unpacked_to(reader, image_path, start, wanted);
    if (numbers.size() == 1)
        return numbers.front();
    const std::string instead = numbers.empty() ? path_to_use(start, image_path, wanted) : "";
    if (numbers.empty())
        warn_with_reason(image_path, std::string("no entry unpacks to ") + wanted +
                                         (instead.empty() ? "" : "; -x writes " + instead));
    else
        warn_with_reason(image_path, std::string(wanted) + " is the name of entries " +
                                         listed(numbers) + "; give one's number");
    return 0;
}

// An entry's data to standard output: a large one inside the kernel as far
// as it goes there, the rest through the reader's block and the stream.
void print_entry(const char* image_path, const image_entry& entry) {
    image_entry rest = entry;
    if (entry.size >= KERNEL_COPY_MIN) {
        flush_printed();
        const kernel_copy copy =
            copy_range_at(reader.fd, entry.offset + ENTRY_HEADER_SIZE, STDOUT_FD, entry.size);
        if (copy.read_error != 0)
            fail_with_fault(reader, image_path, {copy.read_error, {}});
        if (copy.write_error != 0)
            fail_printing(copy.write_error);
        rest.offset += copy.moved;
        rest.size -= static_cast<std::uint32_t>(copy.moved);
    }
    image_fault fault;
    if (!read_entry_data(reader, rest, fault, print_bytes))
        fail_with_fault(reader, image_path, fault);
}

// Each entry's data to standard output in the order given, once the whole
// image is checked and every one is found.
void extract_each(const char* image_path, const entry_walk& start,
                  const std::vector<const char*>& wanted) {
    std::vector<image_entry> entries;
    entry_walk walk = start;
    walk_all(reader, image_path, walk, [&](const image_entry& entry) { entries.push_back(entry); });
    std::vector<std::uint64_t> numbers;
    for (const char* name : wanted)
        numbers.push_back(entry_named(image_path, start, walk.entries, name));
    if (std::count(numbers.begin(), numbers.end(), 0) != 0)
        std::exit(EXIT_FAILURE);
    for (std::uint64_t number : numbers)
        print_entry(image_path, entries[number - 1]);
    fail_if_changed(reader, image_path);
}

// Whether the reader can read the file at any offset, as it must: a pipe, a
// socket or a terminal can't be.
bool reads_at_any_offset(int fd) {
    file_status status;
    std::uint64_t length = 0;
    if (status_of(fd, status) != 0 || status.directory)
        return true; // for the reader to say what is wrong
    const bool a_stream = !status.regular && !status.block_device && !status.character_device;
    return !a_stream && seek_length(fd, length) != ESPIPE;
}

// An image that can't be read at any offset is read once, in pieces, into a
// temporary file that nothing is left of, and read from there: the file
// replaces `fd`. Where `make_apart` can, large entries' data is kept apart
// on the way, in `spooled`.
int image_to_read(const char* image_path, int fd, const apart_maker& make_apart,
                  spooled_stream& spooled) {
    if (reads_at_any_offset(fd))
        return fd;
    temporary_file copy = open_temporary(temporary_folder().c_str());
    if (copy.error != 0)
        fail_in_temporary_folder(copy.error);
    if (!copy.left_behind.empty())
        warn_with_reason(copy.left_behind, "a copy of the image, left behind: its name can't be "
                                           "removed: " +
                                               std::string(std::strerror(copy.left_error)));
    stream_failure failure;
    if (!spool_stream(fd, copy.fd, make_apart, spooled, failure)) {
        if (failure.stream_error != 0)
            fail_with_path(image_path, failure.stream_error);
        fail_in_temporary_folder(failure.spool_error);
    }
    if (int error = close_file(fd))
        fail_with_path(image_path, error);
    return copy.fd;
}

// Opens the image, keeps one from a pipe in a temporary file (with large
// entries kept apart in `spooled`, where `make_apart` can), and finds its
// first header; returns the descriptor it is read through.
int open_image(const char* image_path, image_reader& into, entry_walk& start,
               const apart_maker& make_apart, spooled_stream& spooled) {
    const bool standard_input = std::strcmp(image_path, STANDARD_INPUT) == 0;
    opened_file image = standard_input ? opened_file{STDIN_FD, 0} : open_input(image_path);
    // Linux can't open /dev/stdin again where it is a socket: the
    // descriptor itself reads the same bytes.
    if (image.error == ENXIO && std::strcmp(image_path, "/dev/stdin") == 0)
        image = {STDIN_FD, 0};
    if (image.error != 0)
        fail_with_path(image_path, image.error);
    image.fd = image_to_read(image_path, image.fd, make_apart, spooled);
    image_fault fault;
    if (!start_reading(into, image.fd, fault) ||
        !start_walk(into, start, builtin_leading_entries(), fault))
        fail_with_fault(into, image_path, fault);
    return image.fd;
}

// What is written to standard output must not land in the image read: one
// that is the same file is refused before the first byte goes out. A
// terminal or /dev/null keeps nothing to damage.
void refuse_standard_output(const char* image_path, int fd) {
    file_status image, out;
    if (status_of(fd, image) == 0 && !image.character_device && status_of(STDOUT_FD, out) == 0 &&
        same_file(image.identity, out.identity))
        fail_with_reason(image_path, SAME_AS_STANDARD_OUTPUT);
}

// -d: a folder is compared file by file, anything else as an image.
int compare(const lsfs_command& command, const char* image_path, const entry_walk& start) {
    file_status status;
    const bool standard_input = std::strcmp(command.compare_with, STANDARD_INPUT) == 0;
    const int error = standard_input ? ENOENT : status_by_path(command.compare_with, status);
    if (error == 0 && status.directory)
        return compare_with_folder(reader, image_path, start, command.compare_with,
                                   command.unpacking, command.for_scripts);
    static image_reader other;
    entry_walk other_start;
    spooled_stream spooled;
    const int other_fd = open_image(command.compare_with, other, other_start, {}, spooled);
    refuse_standard_output(command.compare_with, other_fd);
    const int result = compare_images(other, command.compare_with, other_start, reader, image_path,
                                      start, command.unpacking, command.for_scripts);
    close_file(other_fd);
    return result;
}

} // namespace

int run_lsfs(int argc, char* argv[]) {
    lsfs_command command;
    std::string mistake;
    if (!read_command(argc, argv, command, mistake)) {
        warn_with_reason("orv-lsfs", mistake);
        warn_with_reason("", "Try 'orv-lsfs --help' for more information.");
        return USAGE_MISTAKE;
    }
    if (command.what == lsfs_command::help || command.what == lsfs_command::version) {
        print_line(command.what == lsfs_command::help ? HELP : VERSION, false);
        return 0;
    }
    if (command.what == lsfs_command::compare)
        set_failure_status(TROUBLE);
    const char* image_path = command.image;
    for (const char* wanted : command.rest) {
        std::uint64_t number = 0;
        if (command.what == lsfs_command::entry && all_digits(wanted) &&
            !parse_entry_number(wanted, number) && !all_zeros(wanted))
            fail_with_reason(wanted, "not an entry number");
    }

    entry_walk start;
    spooled_stream spooled;
    const bool unpacking = command.what == lsfs_command::unpack;
    const int image_fd =
        open_image(image_path, reader, start,
                   unpacking ? apart_files_for(command.folder) : apart_maker{}, spooled);
    refuse_standard_output(image_path, image_fd);
    int status = 0;
    if (command.what == lsfs_command::compare)
        status = compare(command, image_path, start);
    else if (unpacking)
        status = unpack(image_path, reader, start, command.folder, command.unpacking, &spooled);
    else if (command.what == lsfs_command::entry)
        extract_each(image_path, start, command.rest);
    else
        status = list_chosen(image_path, start, command.unpacking, command.for_scripts);
    close_file(image_fd);
    return status;
}
