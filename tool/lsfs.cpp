/*
 * Walks an image's entries up to the end record, then either prints them as a table or writes one
 * entry's data to standard output. run_lsfs sets up the shared reader and a start position, which
 * list and extract copy for each walk, so that the same image can be walked more than once.
 * Failures end the process where they are found, so the helpers return only on success.
 */
#include "tool/lsfs.h"

#include "common/fail.h"
#include "common/file.h"
#include "common/output.h"
#include "common/text.h"
#include "image/reader.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

const char USAGE[] = "usage: orv-lsfs image [entry-number]";

image_reader reader;

[[noreturn]] void fail_with_fault(const char* image_path, const image_fault& fault) {
    // A nonzero error is a system error number; with zero, the fault is told by its text.
    if (fault.error != 0)
        fail_with_path(image_path, fault.error);
    fail_with_reason(image_path, fault.what);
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
        // Tests for overflow before multiplying: after 1844674407370955161 a digit 5 still fits,
        // giving UINT64_MAX, but a 6 is refused.
        if (number > (UINT64_MAX - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    // Refuses "0" and "000", while leading zeros are otherwise accepted: "007" is 7.
    return number != 0;
}

// Walks from `walk` to the end record, calling `visit` with each entry; any
// fault ends the process.
template <typename on_entry>
void walk_all(const char* image_path, entry_walk& walk, on_entry visit) {
    image_fault fault;
    image_entry entry;
    walk_step step;
    // `entry` lives only in this call, so a visitor that needs one later must copy it.
    while ((step = next_entry(reader, walk, entry, fault)) == walk_step::entry)
        visit(entry);
    if (step == walk_step::fault)
        fail_with_fault(image_path, fault);
}

int digits(std::uint64_t value) {
    return static_cast<int>(std::to_string(value).size());
}

// The image is checked whole before its first line is printed.
void list(const char* image_path, const entry_walk& start) {
    entry_walk walk = start;
    int type_width = 4;
    walk_all(image_path, walk, [&](const image_entry& entry) {
        // Measures the escaped text, since that is what gets printed and it may be longer than the
        // raw type.
        type_width = std::max(type_width, static_cast<int>(escape_text(entry.type).size()));
    });
    // Offsets and sizes never exceed the image's length.
    const int number_width = digits(walk.image_length);
    // The minimums are the lengths of the headings. An image of 90000 bytes has five digits, so
    // offsets get 6 columns and sizes 5.
    const int offset_width = std::max(number_width, 6);
    const int size_width = std::max(number_width, 4);
    const int entry_width = std::max(digits(walk.entries), 5);
    char line[512];
    std::snprintf(line, sizeof line, "%*s  %*s  %*s  %-*s  %s", entry_width, "entry", offset_width,
                  "offset", size_width, "size", type_width, "type", "name");
    print_line(line, false);
    // The second pass needs its own copy of the start: `walk` is at the end by now, and its totals
    // are still wanted for the last line.
    entry_walk again = start;
    walk_all(image_path, again, [&](const image_entry& entry) {
        std::snprintf(line, sizeof line, "%*" PRIu64 "  %*" PRIu64 "  %*" PRIu32 "  %-*s  %s",
                      entry_width, entry.number, offset_width, entry.offset, size_width, entry.size,
                      type_width, escape_text(entry.type).c_str(), escape_text(entry.name).c_str());
        print_line(line, false);
    });
    std::snprintf(line, sizeof line,
                  "%" PRIu64 " entries, prefix %" PRIu64 " bytes, image %" PRIu64 " bytes",
                  walk.entries, walk.first_header, walk.image_length);
    print_line(line, false);
}

// The whole image is checked before any of the entry's data is written.
void extract(const char* image_path, const entry_walk& start, std::uint64_t number) {
    entry_walk walk = start;
    image_entry wanted;
    walk_all(image_path, walk, [&](const image_entry& entry) {
        if (entry.number == number)
            wanted = entry;
    });
    // Without this check, a number past the end would go on with a `wanted` that was never filled
    // in.
    if (number > walk.entries) {
        std::string what = "no entry " + std::to_string(number) + ": the image holds " +
                           std::to_string(walk.entries) + " entries";
        fail_with_reason(image_path, what);
    }
    image_fault fault;
    if (!read_entry_data(reader, wanted, fault, print_bytes))
        fail_with_fault(image_path, fault);
}

} // namespace

int run_lsfs(int argc, char* argv[]) {
    if (argc < 2 || argc > 3) {
        print_line(USAGE, false);
        return 1;
    }
    const char* image_path = argv[1];
    std::uint64_t number = 0;
    // Parsed before the image is opened, so a bad number is reported first, under the argument's
    // own text.
    if (argc == 3 && !parse_entry_number(argv[2], number))
        fail_with_reason(argv[2], "not an entry number");

    opened_file image = open_input(image_path);
    if (image.error != 0)
        fail_with_path(image_path, image.error);
    image_fault fault;
    entry_walk start;
    // The walk is started only if the reader was set up; whichever step fails leaves its reason in
    // the same `fault`.
    if (!start_reading(reader, image.fd, fault) || !start_walk(reader, start, fault))
        fail_with_fault(image_path, fault);
    if (argc == 3)
        extract(image_path, start, number);
    else
        list(image_path, start);
    close_file(image.fd);
    return 0;
}
