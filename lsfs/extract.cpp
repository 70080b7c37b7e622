#include "lsfs/extract.h"

#include "common/fail.h"
#include "common/file.h"
#include "common/kernel_copy.h"
#include "common/output.h"
#include "image/image.h"
#include "image/walk.h"
#include "unpack/plan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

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
std::string path_to_use(const image_plan& plan, std::string_view asked) {
    const std::string wanted = as_found(asked);
    if (wanted.empty())
        return {};
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        paths.push_back(as_found(path_of(plan, i)));
    for (const std::string& path : paths)
        if (sys_upper_case_name(path) == sys_upper_case_name(wanted))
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
std::uint64_t entry_named(const char* image_path, const image_plan& plan, const char* wanted) {
    std::uint64_t number = 0;
    const std::uint64_t entries = plan.files.size();
    if (all_digits(wanted)) {
        if (parse_entry_number(wanted, number) && number <= entries)
            return number;
        warn_with_reason(image_path, "no entry " + std::string(wanted) + ": its entries are 1 to " +
                                         std::to_string(entries));
        return 0;
    }
    const std::vector<std::uint64_t> numbers = entries_unpacked_to(plan, wanted);
    if (numbers.size() == 1)
        return numbers.front();
    const std::string instead = numbers.empty() ? path_to_use(plan, wanted) : "";
    // A pattern where an entry's path goes is a mistake of the form: the
    // listings and -x take patterns, the entries one path each.
    const bool pattern = std::strpbrk(wanted, "*?[") != nullptr;
    if (numbers.empty())
        warn_with_reason(image_path, std::string("no entry unpacks to ") + wanted +
                                         (!instead.empty() ? "; -x writes " + instead
                                          : pattern        ? "; -l, -H and -x take patterns"
                                                           : ""));
    else
        warn_with_reason(image_path, std::string(wanted) + " is the name of entries " +
                                         listed(numbers) + "; give one's number");
    return 0;
}

// An entry's data to standard output: a large one inside the kernel as far
// as it goes there, the rest through the reader's block and the stream.
failure print_entry(image_reader& reader, const char* image_path, const planned_file& file) {
    image_entry rest;
    rest.offset = header_of(file);
    rest.size = file.size;
    if (file.size >= KERNEL_COPY_MIN) {
        if (int error = flush_printed())
            return printing_failed(error);
        const kernel_copy copy = copy_range_at(reader.fd, file.offset, STDOUT_FD, file.size);
        if (copy.read_error != 0)
            return image_failure(reader, image_path, {copy.read_error, {}});
        if (copy.write_error != 0)
            return printing_failed(copy.write_error);
        rest.offset += copy.moved;
        rest.size -= static_cast<std::uint32_t>(copy.moved);
    }
    image_fault fault;
    int printing = 0;
    const bool read =
        read_entry_data(reader, rest, fault, [&](const unsigned char* data, std::size_t length) {
            printing = print_bytes(data, length);
            return printing == 0;
        });
    if (!read)
        return image_failure(reader, image_path, fault);
    return printing != 0 ? printing_failed(printing) : failure{};
}

} // namespace

failure refuse_bad_numbers(const std::vector<const char*>& wanted) {
    for (const char* text : wanted) {
        std::uint64_t number = 0;
        if (all_digits(text) && !parse_entry_number(text, number) && !all_zeros(text))
            return {text, "not an entry number"};
    }
    return {};
}

int extract_each(image_reader& reader, const char* image_path, const entry_walk& start,
                 const std::vector<const char*>& wanted, const size_budget& budget,
                 failure& failed) {
    image_plan plan;
    if ((failed = plan_checked(reader, image_path, start, budget, plan)))
        return EXIT_FAILURE;
    std::vector<std::uint64_t> numbers;
    for (const char* name : wanted)
        numbers.push_back(entry_named(image_path, plan, name));
    if (std::count(numbers.begin(), numbers.end(), 0) != 0)
        return EXIT_FAILURE;
    for (std::uint64_t number : numbers)
        if ((failed = print_entry(reader, image_path, plan.files[number - 1])))
            return EXIT_FAILURE;
    failed = changed_failure(reader, image_path);
    return failed ? EXIT_FAILURE : 0;
}
