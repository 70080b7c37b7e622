#include "lsfs/command.h"

#include <algorithm>
#include <map>
#include <string_view>

const char HELP[] =
    "usage: orv-lsfs [--] image [entry-number | path]...\n"
    "       orv-lsfs -l [--exclude=pattern]... [--] image [pattern...]\n"
    "       orv-lsfs -H [--exclude=pattern]... [--] image [pattern...]\n"
    "       orv-lsfs -x folder [--overwrite] [-v] [--exclude=pattern]... [--] image [pattern...]\n"
    "       orv-lsfs -d {folder | other} [-H] [--exclude=pattern]... [--] image [pattern...]\n"
    "       orv-lsfs --help | --version\n"
    "Checks an image and lists its entries, or writes the data of each entry\n"
    "named to standard output in turn: by number N (1 is the first after the\n"
    "shell), or by the path that -x writes it to (./123 for an entry called 123).\n"
    "-l lists only the entries whose path matches a pattern (* matches / too).\n"
    "-H lists for scripts: no heading or summary, one line per entry with\n"
    "its number, offset, size, type, name and path separated by tabs.\n"
    "-d compares the image with the folder it was packed from, or with another\n"
    "image: a line per difference; status 0 the same, 1 some differ, 2 trouble.\n"
    "-x unpacks the entries into the folder, made with its parents where\n"
    "need be; a file already there that holds other bytes is kept, with a line\n"
    "and status 1, and with --overwrite replaced. With every entry come\n"
    "shell.bin and a rebuild.sh that packs the same image again. It prints each\n"
    "file's path, name and type, as orv-mkfs does (-v, --verbose, as tar has it,\n"
    "too).\n"
    "--exclude=PATTERN, as often as needed, leaves out the entries whose path\n"
    "matches it, with -l, -H, -x and -d.\n"
    "An image named - is standard input (./- names a file called -).\n"
    "Options go anywhere, long ones by any prefix that names one alone; --\n"
    "ends them, so that an image called -x can be named.";

namespace {

enum class option { help, version, list, scripts, unpack, compare, overwrite, verbose, exclude };

// What an option's value is, for the line that says it is missing; none
// where it takes no value.
struct long_option {
    std::string_view name;
    option what;
    const char* value;
};

constexpr long_option LONG_OPTIONS[] = {
    {"exclude", option::exclude, "a pattern"}, {"help", option::help, nullptr},
    {"overwrite", option::overwrite, nullptr}, {"verbose", option::verbose, nullptr},
    {"version", option::version, nullptr},
};

// A short option's missing value is said for the whole command.
constexpr const char* UNPACK_NEEDS = "-x needs a folder and an image";
constexpr const char* COMPARE_NEEDS = "-d needs a folder or an image to compare with, and an image";

struct short_option {
    char letter;
    option what;
    const char* needs;
};

constexpr short_option SHORT_OPTIONS[] = {
    {'H', option::scripts, nullptr},     {'d', option::compare, COMPARE_NEEDS},
    {'l', option::list, nullptr},        {'v', option::verbose, nullptr},
    {'x', option::unpack, UNPACK_NEEDS},
};

// The line as it is read: each option as it was first spelled.
struct line_read {
    lsfs_command& command;
    std::map<option, std::string> spelled;
    std::vector<const char*> operands;
    std::string& mistake;
};

bool fail(line_read& line, std::string mistake) {
    line.mistake = std::move(mistake);
    return false;
}

bool take(line_read& line, option what, const char* value, const std::string& spelled) {
    lsfs_command& command = line.command;
    const bool again = !line.spelled.emplace(what, spelled).second;
    if (again && (what == option::unpack || what == option::compare))
        return fail(line, spelled + " is given twice");
    if (what == option::unpack)
        command.folder = value;
    else if (what == option::compare)
        command.compare_with = value;
    else if (what == option::exclude)
        command.unpacking.excludes.push_back(value);
    else if (what == option::overwrite)
        command.unpacking.overwrite = true;
    else if (what == option::verbose)
        command.unpacking.verbose = true;
    else if (what == option::scripts)
        command.for_scripts = true;
    return true;
}

// "--a or --b", "--a, --b or --c".
std::string either(const std::vector<const long_option*>& options) {
    std::string text;
    for (std::size_t i = 0; i < options.size(); ++i)
        text += std::string(i == 0                    ? ""
                            : i + 1 == options.size() ? " or "
                                                      : ", ") +
                "--" + std::string(options[i]->name);
    return text;
}

// A long option at argv[i], by its name or a prefix of one name alone.
bool read_long(line_read& line, int argc, char* argv[], int& i) {
    const std::string_view arg = argv[i] + 2;
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    std::vector<const long_option*> found;
    for (const long_option& candidate : LONG_OPTIONS) {
        if (candidate.name == name) {
            found = {&candidate};
            break;
        }
        if (candidate.name.compare(0, name.size(), name) == 0)
            found.push_back(&candidate);
    }
    if (found.empty())
        return fail(line, "unknown option --" + std::string(name));
    if (found.size() > 1)
        return fail(line, "--" + std::string(name) + " is ambiguous: " + either(found));
    const long_option& chosen = *found.front();
    const std::string spelled = "--" + std::string(chosen.name);
    if (equals != std::string_view::npos && chosen.value == nullptr)
        return fail(line, spelled + " takes no value");
    const char* value = nullptr;
    if (chosen.value != nullptr && equals != std::string_view::npos)
        value = argv[i] + 2 + equals + 1;
    else if (chosen.value != nullptr && i + 1 < argc)
        value = argv[++i];
    else if (chosen.value != nullptr)
        return fail(line, spelled + " needs " + chosen.value);
    return take(line, chosen.what, value, spelled);
}

// Short options at argv[i], one or more; one that takes a value takes the
// rest of the word, or the next one.
bool read_short(line_read& line, int argc, char* argv[], int& i) {
    const char* cluster = argv[i];
    for (std::size_t at = 1; cluster[at] != '\0'; ++at) {
        const auto* found =
            std::find_if(std::begin(SHORT_OPTIONS), std::end(SHORT_OPTIONS),
                         [&](const short_option& o) { return o.letter == cluster[at]; });
        const std::string spelled = std::string("-") + cluster[at];
        if (found == std::end(SHORT_OPTIONS))
            return fail(line, "unknown option " + spelled);
        if (found->needs == nullptr) {
            if (!take(line, found->what, nullptr, spelled))
                return false;
            continue;
        }
        const char* value = cluster[at + 1] != '\0' ? cluster + at + 1
                            : i + 1 < argc          ? argv[++i]
                                                    : nullptr;
        if (value == nullptr)
            return fail(line, found->needs);
        return take(line, found->what, value, spelled);
    }
    return true;
}

// The options that go only with another, and those they go with.
bool check_company(line_read& line) {
    const auto given = [&](option what) { return line.spelled.count(what) != 0; };
    const auto as_given = [&](option what) { return line.spelled.at(what); };
    lsfs_command& command = line.command;
    for (option alone : {option::help, option::version})
        if (given(alone) && (line.spelled.size() > 1 || !line.operands.empty()))
            return fail(line, as_given(alone) + " goes alone");
    if (given(option::unpack) && given(option::compare))
        return fail(line, "-x and -d go apart");
    for (option listing : {option::list, option::scripts})
        if (given(listing) && given(option::unpack))
            return fail(line, "-x goes without " + as_given(listing));
    if (given(option::list) && given(option::compare))
        return fail(line, "-d goes without -l");
    for (option unpacking : {option::overwrite, option::verbose})
        if (given(unpacking) && !given(option::unpack))
            return fail(line, as_given(unpacking) + " goes with -x");
    if (given(option::exclude) && !given(option::list) && !given(option::scripts) &&
        !given(option::unpack) && !given(option::compare))
        return fail(line, "--exclude goes with -l, -H, -x or -d");
    command.what = given(option::help)      ? lsfs_command::help
                   : given(option::version) ? lsfs_command::version
                   : given(option::compare) ? lsfs_command::compare
                   : given(option::unpack)  ? lsfs_command::unpack
                   : given(option::list) || given(option::scripts) || line.operands.size() < 2
                       ? lsfs_command::listing
                       : lsfs_command::entry;
    return true;
}

// The image and what follows it.
bool check_operands(line_read& line) {
    lsfs_command& command = line.command;
    if (command.what == lsfs_command::help || command.what == lsfs_command::version)
        return true;
    if (line.operands.empty())
        return fail(line, command.folder != nullptr         ? UNPACK_NEEDS
                          : command.compare_with != nullptr ? COMPARE_NEEDS
                                                            : "no image given");
    command.image = line.operands.front();
    command.rest.assign(line.operands.begin() + 1, line.operands.end());
    if (command.what == lsfs_command::compare &&
        std::string_view(command.image) == STANDARD_INPUT &&
        std::string_view(command.compare_with) == STANDARD_INPUT)
        return fail(line, "-d reads standard input (-) for one image only");
    if (command.what != lsfs_command::entry)
        command.unpacking.patterns.assign(command.rest.begin(), command.rest.end());
    return true;
}

} // namespace

bool read_command(int argc, char* argv[], lsfs_command& command, std::string& mistake) {
    command = {};
    line_read line{command, {}, {}, mistake};
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        bool read = true;
        if (options && arg == "--")
            options = false;
        else if (options && arg.size() > 2 && arg.compare(0, 2, "--") == 0)
            read = read_long(line, argc, argv, i);
        else if (options && arg.size() > 1 && arg[0] == '-')
            read = read_short(line, argc, argv, i);
        else
            line.operands.push_back(argv[i]);
        if (!read)
            return false;
    }
    return check_company(line) && check_operands(line);
}
