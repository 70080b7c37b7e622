// libFuzzer target for orv-lsfs's command line: the same options and
// operands read the same wherever the options stand, and a value read the
// same attached to its option or as the next word, as GNU tools read them.
#include "lsfs/command.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One option as the words that give it, or one operand.
struct unit {
    std::vector<std::string> words;
    std::string attached; // the same in one word, where it can be
    bool operand = false;
};

// A value or an operand: never an option itself.
std::string word(FuzzedDataProvider& input) {
    std::string text = input.ConsumeRandomLengthString(12);
    text = text.substr(0, text.find('\0'));
    const std::size_t start = text.find_first_not_of('-');
    return start == std::string::npos ? "" : text.substr(start);
}

unit next_unit(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange(0, 9)) {
    case 0: {
        const std::string folder = word(input);
        return {{"-x", folder}, folder.empty() ? "" : "-x" + folder};
    }
    case 1: {
        const std::string other = word(input);
        return {{"-d", other}, other.empty() ? "" : "-d" + other};
    }
    case 2:
        return {{"-H"}, ""};
    case 3:
        return {{"-l"}, ""};
    case 4:
        return {{"-v"}, ""};
    case 5:
        return {{"--overwrite"}, "--over"};
    case 6: {
        const std::string pattern = word(input);
        return {{"--exclude", pattern}, "--exclude=" + pattern};
    }
    default:
        return {{word(input)}, "", true};
    }
}

struct parse {
    bool read;
    std::string mistake;
    lsfs_command command;
    std::vector<std::string> texts; // what the command's pointers point to
};

parse read(const std::vector<std::string>& words) {
    std::vector<char*> argv = {const_cast<char*>("orv-lsfs")};
    for (const std::string& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    parse p;
    p.read = read_command(static_cast<int>(argv.size()), argv.data(), p.command, p.mistake);
    const auto text = [](const char* s) { return s == nullptr ? std::string("(none)") : s; };
    const lsfs_command& c = p.command;
    p.texts = {text(c.folder), text(c.compare_with), text(c.image)};
    for (const char* s : c.rest)
        p.texts.push_back("rest " + text(s));
    for (std::string_view s : c.unpacking.excludes)
        p.texts.push_back("exclude " + std::string(s));
    for (std::string_view s : c.unpacking.patterns)
        p.texts.push_back("pattern " + std::string(s));
    return p;
}

bool same(const parse& a, const parse& b) {
    if (a.read != b.read || a.mistake != b.mistake)
        return false;
    const lsfs_command& x = a.command;
    const lsfs_command& y = b.command;
    return !a.read || (x.what == y.what && x.output.for_scripts == y.output.for_scripts &&
                       x.unpacking.overwrite == y.unpacking.overwrite &&
                       x.unpacking.verbose == y.unpacking.verbose && a.texts == b.texts);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<std::string> as_given, options_first, operands;
    while (input.remaining_bytes() > 0 && as_given.size() < 24) {
        const unit u = next_unit(input);
        const bool attach = !u.attached.empty() && input.ConsumeBool();
        if (attach)
            as_given.push_back(u.attached);
        else
            as_given.insert(as_given.end(), u.words.begin(), u.words.end());
        (u.operand ? operands : options_first)
            .insert((u.operand ? operands : options_first).end(), u.words.begin(), u.words.end());
    }
    options_first.insert(options_first.end(), operands.begin(), operands.end());
    if (!same(read(as_given), read(options_first)))
        std::abort();
    return 0;
}
