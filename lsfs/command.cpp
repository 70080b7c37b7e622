/*
 * Turns argv into an lsfs_command, or into one line saying what is wrong with it. read_command
 * walks the words once: read_long and read_short look options up in the OPTIONS table and pass
 * them through take, where the row's `set` writes into the command; other words are kept as
 * operands. Company is judged only after the walk, as options may follow the image. Then
 * check_company refuses bad combinations and settles `what`, check_values parses the size, and
 * check_operands, which relies on `what`, shares out the operands. A line_read carries the state
 * between the steps, and the first failure ends the reading.
 */
#include "lsfs/command.h"

#include "common/text.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>

// The header's extern declaration gives this array external linkage; without that include a const
// at this level would be private to the file, and other files could not link to it.
const char HELP[] =
    "usage: orv-lsfs [--max-size=size] [--] image [entry-number | path]...\n"
    "       orv-lsfs -l [-h] [--sha256] [--json] [--max-size=size] [--exclude=pattern]... [--] "
    "image [pattern...]\n"
    "       orv-lsfs -H [--sha256] [--max-size=size] [--exclude=pattern]... [--] image "
    "[pattern...]\n"
    "       orv-lsfs -x folder [--overwrite] [-v] [--max-size=size] [--exclude=pattern]... [--] "
    "image [pattern...]\n"
    "       orv-lsfs -d {folder | other} [-H | --json] [--max-size=size] [--exclude=pattern]... "
    "[--] image [pattern...]\n"
    "       orv-lsfs --manifest [--max-size=size] [--exclude=pattern]... [--] image "
    "[pattern...]\n"
    "       orv-lsfs -c manifest [--quiet] [--max-size=size] [--exclude=pattern]... [--] image "
    "[pattern...]\n"
    "       orv-lsfs --help | --version\n"
    "Checks an image and lists its entries, or writes the data of each entry\n"
    "named to standard output in turn: by number N (1 is the first after the\n"
    "shell), or by the path that -x writes it to (./123 for an entry called 123).\n"
    "-l lists only the entries whose path matches a pattern (* matches / too).\n"
    "-H lists for scripts: no heading or summary, one line per entry with\n"
    "its number, offset, size, type, name and path separated by tabs.\n"
    "-h (--human-readable) shows a listing's sizes as ls -lh does (1.0K, 23M).\n"
    "--sha256 adds each entry's SHA-256 to -l and -H, after the size, and the\n"
    "shell's to -l's summary. --json lists for programs, as one JSON document\n"
    "(with -l, and of -d's differences).\n"
    "--manifest prints a line per entry as sha256sum does (HASH  PATH, the path\n"
    "that -x writes) and one for shell.bin, with which sha256sum -c checks the\n"
    "folder -x made. -c MANIFEST (--check) checks the image against one: PATH:\n"
    "OK or FAILED, and a line for each path only one of them holds; --quiet\n"
    "leaves out the OKs; status 0 all match, 1 some differ, 2 trouble.\n"
    "-d compares the image with the folder it was packed from, or with another\n"
    "image: a line per difference (of two images, with what each entry and the\n"
    "image grew by); status 0 the same, 1 some differ, 2 trouble.\n"
    "-x unpacks the entries into the folder, made with its parents where\n"
    "need be; a file already there that holds other bytes is kept, with a line\n"
    "and status 1, and with --overwrite replaced. With every entry come\n"
    "shell.bin and a rebuild.sh that packs the same image again. It prints each\n"
    "file's path, name and type, as orv-mkfs does (-v, --verbose, as tar has it,\n"
    "too).\n"
    "--exclude=PATTERN, as often as needed, leaves out the entries whose path\n"
    "matches it, with -l, -H, -x, -d, --manifest and -c.\n"
    "--max-size=SIZE, with any form, refuses an image larger than SIZE bytes\n"
    "before anything goes out: a line that says by how much and the five\n"
    "largest entries, status 1 (2 with -d); -l's summary then says how much is\n"
    "used and free. SIZE is a count of bytes, or with K, M, G or T for powers\n"
    "of 1024 (KiB, MiB ... too), KB, MB, GB or TB for powers of 1000.\n"
    "An image named - is standard input (./- names a file called -).\n"
    "Options go anywhere, long ones by any prefix that names one alone; --\n"
    "ends them, so that an image called -x can be named.";

namespace {

// The values index OPTIONS and number the bits in `goes_with`, so their order is tied to the
// table's. A new option needs its row at the same place.
enum class option {
    help,
    version,
    list,
    scripts,
    unpack,
    compare,
    overwrite,
    verbose,
    exclude,
    max_size,
    human,
    manifest,
    check,
    quiet,
    sha256,
    json
};

// help is 0 and gives 1, unpack is 4 and gives 16. The masks are of type unsigned, so the enum may
// not hold more options than that type has bits.
constexpr unsigned bit(option what) {
    return 1u << static_cast<unsigned>(what);
}
// What --exclude needs beside it. Neither an image alone nor one with entries after it counts:
// `--exclude=a IMAGE` is refused with "--exclude goes with -l, -H, -x, -d, --manifest or -c".
constexpr unsigned MODES = bit(option::list) | bit(option::scripts) | bit(option::unpack) |
                           bit(option::compare) | bit(option::manifest) | bit(option::check);

// A short option's missing value is said for the whole command.
constexpr const char* UNPACK_NEEDS = "-x needs a folder and an image";
constexpr const char* COMPARE_NEEDS = "-d needs a folder or an image to compare with, and an image";
constexpr const char* CHECK_NEEDS = "-c needs a manifest and an image";

// Each option once: its spellings, its value, the options it goes with,
// and what it sets in the command.
struct option_row {
    option what;
    char letter;           // none: '\0'
    // Each row has a letter, a name or both; spelling_of falls back on the name and relies on it.
    std::string_view name; // none: empty
    // What its value is, for the line that says it is missing: `needs`
    // for the short spelling, `value` for the long one; none where it
    // takes no value.
    const char* needs;
    // `needs` is the whole line to print, while `value` only completes one ("--check needs a
    // manifest"). Being null is also what says that the spelling takes no value, so a row with
    // both spellings sets both or neither.
    const char* value;
    // Where this is false a repeat calls `set` again: the last --max-size wins, while each
    // --exclude adds a pattern.
    bool once;          // given twice, a mistake
    unsigned goes_with; // at least one of these must be given too; 0: any
    // Gets null where the option takes no value. The pointer is stored as it is and points into
    // argv, so argv must outlive the command. It can't report a mistake; a value that may be
    // malformed is checked after the walk.
    void (*set)(lsfs_command& command, const char* value);
};

// The lambdas capture nothing, so they convert to plain function pointers and the table can be
// constexpr. An empty one belongs to an option whose presence is all that counts: take records it
// in `spelled`, and check_company reads it there.
constexpr option_row OPTIONS[] = {
    {option::help, '\0', "help", nullptr, nullptr, false, 0, [](lsfs_command&, const char*) {}},
    {option::version, '\0', "version", nullptr, nullptr, false, 0,
     [](lsfs_command&, const char*) {}},
    {option::list, 'l', {}, nullptr, nullptr, false, 0, [](lsfs_command&, const char*) {}},
    {option::scripts,
     'H',
     {},
     nullptr,
     nullptr,
     false,
     0,
     [](lsfs_command& c, const char*) { c.output.for_scripts = true; }},
    {option::unpack,
     'x',
     {},
     UNPACK_NEEDS,
     nullptr,
     true,
     0,
     [](lsfs_command& c, const char* folder) { c.folder = folder; }},
    {option::compare,
     'd',
     {},
     COMPARE_NEEDS,
     nullptr,
     true,
     0,
     [](lsfs_command& c, const char* other) { c.compare_with = other; }},
    {option::overwrite, '\0', "overwrite", nullptr, nullptr, false, bit(option::unpack),
     [](lsfs_command& c, const char*) { c.unpacking.overwrite = true; }},
    {option::verbose, 'v', "verbose", nullptr, nullptr, false, bit(option::unpack),
     [](lsfs_command& c, const char*) { c.unpacking.verbose = true; }},
    {option::exclude, '\0', "exclude", nullptr, "a pattern", false, MODES,
     [](lsfs_command& c, const char* pattern) { c.unpacking.excludes.push_back(pattern); }},
    {option::max_size, '\0', "max-size", nullptr, "a size", false, 0,
     [](lsfs_command& c, const char* size) { c.max_size = size; }},
    {option::human, 'h', "human-readable", nullptr, nullptr, false, 0,
     [](lsfs_command& c, const char*) { c.output.human = true; }},
    {option::manifest, '\0', "manifest", nullptr, nullptr, false, 0,
     [](lsfs_command&, const char*) {}},
    {option::check, 'c', "check", CHECK_NEEDS, "a manifest", true, 0,
     [](lsfs_command& c, const char* manifest) { c.checking.manifest = manifest; }},
    {option::quiet, '\0', "quiet", nullptr, nullptr, false, bit(option::check),
     [](lsfs_command& c, const char*) { c.checking.quiet = true; }},
    {option::sha256, '\0', "sha256", nullptr, nullptr, false, 0,
     [](lsfs_command& c, const char*) { c.output.sha256 = true; }},
    {option::json, '\0', "json", nullptr, nullptr, false, 0,
     [](lsfs_command& c, const char*) { c.output.json = true; }},
};

// The options that choose a command and can't go together, and how the
// line says so ("-x and -d go apart", "-x goes without -l").
struct conflict {
    option first, second;
    // True names both options as they were given. False names the first by its usual spelling and
    // the second as given: -x with --human-readable says "-x goes without --human-readable".
    bool apart;
};
// The first pair that matches gives the message, so the order matters where a line breaks several
// rules. -d with -H or with --json is absent because they go together: they choose how the
// differences are written.
constexpr conflict CONFLICTS[] = {
    {option::unpack, option::compare, true},    {option::unpack, option::list, false},
    {option::unpack, option::scripts, false},   {option::compare, option::list, false},
    {option::unpack, option::manifest, true},   {option::compare, option::manifest, true},
    {option::unpack, option::check, true},      {option::compare, option::check, true},
    {option::manifest, option::check, true},    {option::manifest, option::list, false},
    {option::manifest, option::scripts, false}, {option::check, option::list, false},
    {option::check, option::scripts, false},    {option::unpack, option::human, false},
    {option::compare, option::human, false},    {option::scripts, option::human, false},
    {option::manifest, option::human, false},   {option::check, option::human, false},
    {option::unpack, option::sha256, false},    {option::compare, option::sha256, false},
    {option::manifest, option::sha256, false},  {option::check, option::sha256, false},
    {option::scripts, option::json, false},     {option::unpack, option::json, false},
    {option::manifest, option::json, false},    {option::check, option::json, false},
    {option::json, option::human, false},
};

constexpr bool in_order() {
    for (std::size_t i = 0; i < std::size(OPTIONS); ++i)
        if (static_cast<std::size_t>(OPTIONS[i].what) != i)
            return false;
    return true;
}
// row_of indexes the table by the option's value without a search, so a row out of place would
// give another option's spelling in the messages.
static_assert(in_order(), "each option's row at its own place");

const option_row& row_of(option what) {
    return OPTIONS[static_cast<std::size_t>(what)];
}

// The line as it is read: each option as it was first spelled.
struct line_read {
    // Both references are the caller's own objects, so what the readers set is there at once, even
    // if a later word fails.
    lsfs_command& command;
    // Its size counts different options, not words, and a key's presence is what "given" means to
    // the checks.
    std::map<option, std::string> spelled;
    std::vector<const char*> operands;
    std::string& mistake;
};

// Returns false so that a caller can record the line and stop in a single return statement.
bool fail(line_read& line, std::string mistake) {
    line.mistake = std::move(mistake);
    return false;
}

bool take(line_read& line, const option_row& row, const char* value, const std::string& spelled) {
    // emplace leaves an existing key alone, so the first spelling stays for later messages. The
    // line about a repeat uses the new one: `-c a --check=b` says "--check is given twice".
    const bool again = !line.spelled.emplace(row.what, spelled).second;
    if (again && row.once)
        return fail(line, spelled + " is given twice");
    // Comes after the check for a repeat, so a refused second value never replaces the first.
    row.set(line.command, value);
    return true;
}

// "--a or --b", "--a, --b or --c".
std::string either(const std::vector<std::string>& spellings) {
    std::string text;
    // Of three, the second gets ", " and the third " or "; of two, the second gets " or "; a
    // single one stands alone.
    for (std::size_t i = 0; i < spellings.size(); ++i)
        text += std::string(i == 0 ? "" : i + 1 == spellings.size() ? " or " : ", ") + spellings[i];
    return text;
}

// A long option at argv[i], by its name or a prefix of one name alone.
bool read_long(line_read& line, int argc, char* argv[], int& i) {
    const std::string_view arg = argv[i] + 2;
    const std::size_t equals = arg.find('=');
    // Without a '=' `equals` is npos and substr takes the whole word. For "--=x" the name is
    // empty, which begins each long name, so the word is reported as ambiguous.
    const std::string_view name = arg.substr(0, equals);
    std::vector<const option_row*> found;
    std::vector<std::string> spellings;
    for (const option_row& candidate : OPTIONS) {
        if (candidate.name.empty())
            continue;
        // An exact name wins over prefixes found before it, so a name that also begins a longer
        // one would stay usable. `spellings` may keep leftovers then, but it is read only when
        // several rows are found.
        if (candidate.name == name) {
            found = {&candidate};
            break;
        }
        if (candidate.name.compare(0, name.size(), name) == 0) {
            found.push_back(&candidate);
            spellings.push_back("--" + std::string(candidate.name));
        }
    }
    if (found.empty())
        return fail(line, "unknown option --" + std::string(name));
    // Sorted by name rather than table order: --ver gives "--verbose or --version", though
    // version's row comes first.
    std::sort(spellings.begin(), spellings.end());
    if (found.size() > 1)
        return fail(line, "--" + std::string(name) + " is ambiguous: " + either(spellings));
    const option_row& chosen = *found.front();
    // The full name, so that messages after --over speak of --overwrite.
    const std::string spelled = "--" + std::string(chosen.name);
    if (equals != std::string_view::npos && chosen.value == nullptr)
        return fail(line, spelled + " takes no value");
    // For --max-size=5M `equals` is 8 and the value starts at "5M"; "--max-size=" gives an empty
    // value and does not reach for the next word. Without a '=' the next word is taken whatever it
    // looks like, even "--json", and `i` moves on so that read_command doesn't read it again.
    const char* value = nullptr;
    if (chosen.value != nullptr && equals != std::string_view::npos)
        value = argv[i] + 2 + equals + 1;
    else if (chosen.value != nullptr && i + 1 < argc)
        value = argv[++i];
    else if (chosen.value != nullptr)
        return fail(line, spelled + " needs " + chosen.value);
    return take(line, chosen, value, spelled);
}

// Other tools' letters for what orv-lsfs does its own way, with the way.
struct foreign_letter {
    char letter;
    const char* instead;
};
constexpr foreign_letter FOREIGN_LETTERS[] = {
    {'t', "; to list an image: orv-lsfs IMAGE, or -l IMAGE PATTERN..."},
    {'f', "; the image needs no option: orv-lsfs -x FOLDER IMAGE"},
    {'C', "; -x FOLDER names the folder to unpack into"},
};

std::string unknown_short(char letter) {
    std::string said = std::string("unknown option -") + letter;
    for (const foreign_letter& foreign : FOREIGN_LETTERS)
        if (foreign.letter == letter)
            said += foreign.instead;
    return said;
}

// Short options at argv[i], one or more; one that takes a value takes the
// rest of the word, or the next one.
bool read_short(line_read& line, int argc, char* argv[], int& i) {
    const char* cluster = argv[i];
    // Starts past the '-'. Letters without a value are taken one by one, so in -vxout the v is set
    // first and x then takes "out".
    for (std::size_t at = 1; cluster[at] != '\0'; ++at) {
        const auto* found =
            std::find_if(std::begin(OPTIONS), std::end(OPTIONS), [&](const option_row& o) {
                return o.letter != '\0' && o.letter == cluster[at];
            });
        const std::string spelled = std::string("-") + cluster[at];
        if (found == std::end(OPTIONS))
            return fail(line, unknown_short(cluster[at]));
        if (found->needs == nullptr) {
            if (!take(line, *found, nullptr, spelled))
                return false;
            continue;
        }
        // What follows the letter comes first, then the next word, then null for none. Only an
        // attached value can equal cluster + at + 1, which is how -xf is told from `-x f` below.
        const char* value = cluster[at + 1] != '\0' ? cluster + at + 1
                            : i + 1 < argc          ? argv[++i]
                                                    : nullptr;
        if (value == nullptr)
            return fail(line, found->needs);
        // -xf, as tar takes it, names the folder f here: worth a line.
        if (value == cluster + at + 1 && value[1] == '\0')
            line.command.one_letter_value = cluster;
        // Ends the cluster: the rest of the word was the value, or nothing was left of it.
        return take(line, *found, value, spelled);
    }
    return true;
}

// An option's spelling for the lines: its short one where it has one.
std::string spelling_of(const option_row& row) {
    // Works for options that were not given, unlike `spelled`, which holds only those on the line.
    return row.letter != '\0' ? std::string("-") + row.letter : "--" + std::string(row.name);
}

// Whether the command is a listing: an option of one's given, or the image
// alone, rather than the entries after it.
bool lists(const line_read& line) {
    for (option listing :
         {option::list, option::scripts, option::human, option::sha256, option::json})
        if (line.spelled.count(listing) != 0)
            return true;
    // With no operands this is true as well; check_operands then reports the missing image.
    // `--max-size=1M IMAGE 3` still writes entry 3, as that option doesn't make a listing.
    return line.operands.size() < 2;
}

// The options that go only with another, and those that go apart.
bool check_company(line_read& line) {
    const auto given = [&](option what) { return line.spelled.count(what) != 0; };
    const auto as_given = [&](option what) { return line.spelled.at(what); };
    // The map holds an option once, so --help given twice still counts as alone.
    for (option alone : {option::help, option::version})
        if (given(alone) && (line.spelled.size() > 1 || !line.operands.empty()))
            return fail(line, as_given(alone) + " goes alone");
    for (const conflict& c : CONFLICTS)
        if (given(c.first) && given(c.second))
            return fail(line,
                        c.apart
                            ? as_given(c.first) + " and " + as_given(c.second) + " go apart"
                            : spelling_of(row_of(c.first)) + " goes without " + as_given(c.second));
    for (const option_row& row : OPTIONS) {
        if (row.goes_with == 0 || !given(row.what))
            continue;
        // Gathers the whole list even after a match, but uses it only for the message: -v without
        // -x says "-v goes with -x".
        std::vector<std::string> company;
        bool found = false;
        for (const option_row& other : OPTIONS)
            if ((row.goes_with & bit(other.what)) != 0) {
                company.push_back(spelling_of(other));
                found = found || given(other.what);
            }
        if (!found)
            return fail(line, as_given(row.what) + " goes with " + either(company));
    }
    // The conflicts leave at most one of -d, -x, --manifest and -c, so their order here decides
    // nothing. lists must come after them, since -H or --json beside -d would make it true.
    line.command.what = given(option::help)       ? lsfs_command::help
                        : given(option::version)  ? lsfs_command::version
                        : given(option::compare)  ? lsfs_command::compare
                        : given(option::unpack)   ? lsfs_command::unpack
                        : given(option::manifest) ? lsfs_command::manifest
                        : given(option::check)    ? lsfs_command::check
                        : lists(line)             ? lsfs_command::listing
                                                  : lsfs_command::entry;
    return true;
}

// The values that must read as what they are.
bool check_values(line_read& line) {
    lsfs_command& command = line.command;
    // Only the last --max-size is kept, so only that one is parsed. Without one, the budget stays
    // as read_command reset it.
    if (command.max_size == nullptr)
        return true;
    size_budget& budget = command.unpacking.budget;
    const int error = parse_size(command.max_size, budget.most);
    // Set only where the parse succeeded, so `most` counts as a limit only with a size that was
    // read.
    budget.given = error == 0;
    const std::string quoted = std::string(" '") + command.max_size + "'";
    if (error == ERANGE)
        return fail(line, "--max-size" + quoted + " is past the largest size, " +
                              std::to_string(UINT64_MAX) + " bytes");
    if (error != 0)
        return fail(line, "--max-size" + quoted +
                              " is no size: a count of bytes, or with K, M, G or T for powers of "
                              "1024 (KiB, MiB ... too), KB, MB, GB or TB for powers of 1000");
    return true;
}

// The image and what follows it.
bool check_operands(line_read& line) {
    lsfs_command& command = line.command;
    if (command.what == lsfs_command::help || command.what == lsfs_command::version)
        return true;
    // `what` would not do here: the line names what the option needs, and the stored value shows
    // which option was given.
    if (line.operands.empty())
        return fail(line, command.folder != nullptr         ? UNPACK_NEEDS
                          : command.compare_with != nullptr ? COMPARE_NEEDS
                          : command.checking.manifest != nullptr
                              ? CHECK_NEEDS
                              : "no image given (- reads standard input)");
    command.image = line.operands.front();
    command.rest.assign(line.operands.begin() + 1, line.operands.end());
    // Compared as text, since == on the pointers would compare addresses. compare_with can't be
    // null here, because -d without a value has already failed.
    if (command.what == lsfs_command::compare &&
        std::string_view(command.image) == STANDARD_INPUT &&
        std::string_view(command.compare_with) == STANDARD_INPUT)
        return fail(line, "-d reads standard input (-) for one image only");
    if (command.what == lsfs_command::check && std::string_view(command.image) == STANDARD_INPUT &&
        std::string_view(command.checking.manifest) == STANDARD_INPUT)
        return fail(line, "-c reads standard input (-) for the manifest or the image, not both");
    // For `entry` the words after the image are numbers or paths to look up, not patterns, so they
    // stay in `rest` alone.
    if (command.what != lsfs_command::entry)
        command.unpacking.patterns.assign(command.rest.begin(), command.rest.end());
    return true;
}

} // namespace

bool read_command(int argc, char* argv[], lsfs_command& command, std::string& mistake) {
    // Clears what an earlier call left. After a failure the command may be partly filled;
    // `mistake` is written only on failure.
    command = {};
    line_read line{command, {}, {}, mistake};
    bool options = true;
    // read_long and read_short take `i` by reference and move it past a value that is a word of
    // its own.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        bool read = true;
        // Only the first "--" is dropped; after it, another one is an operand. A lone "-" fails
        // both length tests below and becomes an operand too, standing for standard input.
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
    // The order counts: check_operands reads the `what` that check_company sets, and && stops at
    // the first mistake, so a later one can't overwrite its line.
    return check_company(line) && check_values(line) && check_operands(line);
}
