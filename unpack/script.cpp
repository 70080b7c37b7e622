#include "unpack/script.h"

#include "common/fail.h"
#include "common/file.h"
#include "image/image.h"
#include "unpack/draft.h"

namespace {

// One word as shell_quoted writes it, at `at`: quoted runs and \' between
// them; moves `at` past it. False where the text is no such word.
bool read_quoted(std::string_view text, std::size_t& at, std::string& word) {
    word.clear();
    bool any = false;
    while (at < text.size()) {
        if (text.compare(at, 2, "\\'") == 0) {
            word.push_back('\'');
            at += 2;
        } else if (text[at] == '\'') {
            const std::size_t close = text.find('\'', at + 1);
            if (close == std::string_view::npos)
                return false;
            word.append(text.substr(at + 1, close - at - 1));
            at = close + 1;
        } else {
            break;
        }
        any = true;
    }
    return any;
}

// The script is written in pieces of about this many bytes.
constexpr std::size_t SCRIPT_PIECE = 64 * 1024;

// What rebuild.sh holds until the unpack is done, however it ends: a script
// that fails, rather than one that packs what is there so far.
constexpr std::string_view UNFINISHED_SCRIPT =
    "#!/bin/sh\n"
    "echo 'rebuild.sh: the unpack that made this folder did not finish' >&2\n"
    "exit 1\n";

// rebuild.sh is written whole as a draft that then takes its name, so
// that whatever stops a run, a disk that fills or a file-size limit among
// them, leaves the script whole or as it was: a prefix of one may still run.
failure script_failure(const folder_cursor& cursor, int error) {
    return path_failure(inside(cursor.root_path, SCRIPT_FILE), error);
}

// The draft is written in pieces, each handed over by `next(text)`, which
// returns false after the last.
template <typename piece_maker>
failure write_script(const folder_cursor& cursor, const piece_maker& next) {
    draft_file draft;
    if (int error = start_draft(cursor.root, draft))
        return script_failure(cursor, error);
    std::string text;
    for (bool more = true; more;) {
        more = next(text);
        if (int error = write_all(draft.fd, text.data(), text.size()).error)
            return script_failure(cursor, error);
        text.clear();
    }
    if (int error = put_draft(draft, SCRIPT_FILE))
        return script_failure(cursor, error);
    return {};
}

// One file to a line, each line ending in a backslash, up to the end of the
// script: a line added at the end adds a file.
std::string script_line(const char* argument) {
    return "    " + shell_quoted(argument) + " \\\n";
}

failure put_script(const folder_cursor& cursor, const image_plan& plan) {
    std::size_t i = BUILTIN_COMPONENT_COUNT;
    bool head = true;
    return write_script(cursor, [&](std::string& text) {
        if (head)
            text = script_head();
        head = false;
        for (; i < plan.files.size() && text.size() < SCRIPT_PIECE; ++i)
            text += script_line(argument_of(plan, i));
        return i < plan.files.size();
    });
}

// A script larger than this is not read: it is taken to pack any file.
constexpr std::uint64_t SCRIPT_READ_MOST = 256 * 1024 * 1024;

// The whole of the file `name` in the folder, read without following a
// link; false where it can't be read or is larger than `most`.
bool read_whole_at(int folder, const char* name, std::uint64_t most, std::string& text,
                   int& error) {
    const opened_file in = open_input_at(folder, name);
    error = in.error;
    if (error != 0)
        return false;
    file_status status;
    error = sys_status_of(in.fd, status);
    bool whole = error == 0 && status.regular && status.size <= most;
    if (whole) {
        text.resize(static_cast<std::size_t>(status.size));
        const moved_bytes got = read_at(in.fd, 0, &text[0], text.size());
        error = got.error;
        whole = error == 0 && got.count == text.size();
    }
    (void)sys_close_file(in.fd); // only read
    return whole;
}

} // namespace

// Whether the rebuild.sh that the run found packs the file at `path`, so
// that writing it would make that script pack another image.
bool script_packs(const script_state& script, std::string_view path, const path_rules& rules) {
    const script_found& found = script.found;
    if (script.unfinished || found.reading == script_reading::not_ours ||
        found.reading == script_reading::unfinished)
        return false;
    return found.reading == script_reading::edited || found.packs.count(path_key(path, rules)) != 0;
}

std::string shell_quoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

namespace {

constexpr std::string_view LINE_START = "    ";
constexpr std::string_view LINE_END = " \\\n";

// Whether a script whose head is not this tool's still reads as one of its
// lists: the end of the line that runs orv-mkfs, or a list's last line.
bool reads_as_list(std::string_view text) {
    if (text.find("\"$out\"" + std::string(LINE_END)) != std::string_view::npos)
        return true;
    if (text.size() < LINE_END.size() || text.substr(text.size() - LINE_END.size()) != LINE_END)
        return false;
    const std::size_t last = text.rfind('\n', text.size() - LINE_END.size());
    const std::string_view line = text.substr(last == std::string_view::npos ? 0 : last + 1);
    return line.compare(0, LINE_START.size() + 1, std::string(LINE_START) + '\'') == 0;
}

} // namespace

script_reading read_script(std::string_view text, std::vector<std::string>& files) {
    const std::string head = script_head();
    files.clear();
    if (text.compare(0, head.size(), head) != 0)
        return reads_as_list(text) ? script_reading::edited : script_reading::not_ours;
    std::string word;
    for (std::size_t at = head.size(); at < text.size();) {
        if (text.compare(at, LINE_START.size(), LINE_START) != 0)
            return script_reading::edited;
        at += LINE_START.size();
        if (!read_quoted(text, at, word) || text.compare(at, LINE_END.size(), LINE_END) != 0)
            return script_reading::edited;
        at += LINE_END.size();
        files.push_back(word);
    }
    return script_reading::files;
}

std::string script_head() {
    return "#!/bin/sh\n"
           "# Packs the image these files came from again: sh rebuild.sh OUT runs\n"
           "# the orv-mkfs found on PATH in this folder, with OUT and the files below\n"
           "# in this order. To add a file, add a line like theirs at the end.\n"
           "set -e\n"
           "if [ $# -ne 1 ]; then\n"
           "    echo 'usage: sh rebuild.sh out-file' >&2\n"
           "    exit 1\n"
           "fi\n"
           "case $1 in\n"
           "/*) out=$1 ;;\n"
           "*)\n"
           "    # pwd -P and an x keep a trailing newline of the folder's name;\n"
           "    # in a folder that was removed there is no name at all.\n"
           "    here=$(pwd -P && echo x) || here=\n"
           "    here=${here%x}\n"
           "    here=${here%?}\n"
           "    case $here in\n"
           "    /*) out=$here/$1 ;;\n"
           "    *) echo \"$1: No such file or directory\" >&2; exit 1 ;;\n"
           "    esac ;;\n"
           "esac\n"
           "unset CDPATH\n"
           "case $0 in\n"
           "*/*) cd -P -- \"${0%/*}/\" ;;\n"
           "esac\n"
           "exec orv-mkfs \"$out\" \\\n";
}

failure find_script(const folder_cursor& cursor, const path_rules& rules, script_found& found) {
    found = {};
    if (int error = kind_at(cursor.root, SCRIPT_FILE, found.kind))
        return script_failure(cursor, error);
    if (found.kind != name_kind::file)
        return {};
    std::string text;
    int error = 0;
    std::vector<std::string> files;
    if (read_whole_at(cursor.root, SCRIPT_FILE, SCRIPT_READ_MOST, text, error))
        found.reading =
            text == UNFINISHED_SCRIPT ? script_reading::unfinished : read_script(text, files);
    else if (error != 0)
        return script_failure(cursor, error);
    else
        found.reading = script_reading::edited;
    if (found.reading != script_reading::files)
        return {};
    found.text = std::move(text);
    found.packs.insert(path_key(SHELL_FILE, rules));
    for (const builtin_component& component : builtin_components)
        found.packs.insert(path_key(component.host_path, rules));
    for (const std::string& file : files)
        found.packs.insert(path_key(file, rules));
    return {};
}

failure put_unfinished_script(const folder_cursor& cursor, script_state& script) {
    const failure failed = write_script(cursor, [](std::string& text) {
        text = UNFINISHED_SCRIPT;
        return false;
    });
    if (failed)
        return failed;
    script.unfinished = true;
    return {};
}

std::string script_text(const image_plan& plan) {
    std::string text = script_head();
    for (std::size_t i = BUILTIN_COMPONENT_COUNT; i < plan.files.size(); ++i)
        text += script_line(argument_of(plan, i));
    return text;
}

failure before_writing(const folder_cursor& cursor, script_state& script, std::string_view path,
                       const path_rules& rules) {
    if (!script_packs(script, path, rules))
        return {};
    if (failure failed = put_unfinished_script(cursor, script))
        return failed;
    script.spoiled = true;
    return {};
}

failure finish_script(folder_cursor& cursor, const script_state& script, const char* image_path,
                      const image_plan& plan, bool every, bool goes) {
    const std::string shown_path = inside(cursor.root_path, SCRIPT_FILE);
    // Where files were kept, a script this run wrote would pack another
    // image; one that was there as it would write it stays, as they do.
    if (goes && cursor.kept && script.unfinished) {
        if (int error = sys_remove_at(cursor.root, SCRIPT_FILE))
            return path_failure(shown_path, error);
        warn_with_reason(image_path, "no rebuild.sh: files that were already there were kept");
    } else if (goes && script.unfinished) {
        return put_script(cursor, plan);
    }
    if (goes)
        return {};
    const script_found& found = script.found;
    if (script.spoiled) {
        warn_with_reason(shown_path, "fails from now on, as this run wrote files it packs; an "
                                     "unpack of every entry writes it again");
    } else if (every && plan.no_script.empty()) {
        cursor.kept = true;
        warn_with_reason(shown_path, left_alone(found.kind));
    } else if (!every && script.wrote && found.kind != name_kind::none &&
               found.reading == script_reading::not_ours) {
        warn_with_reason(shown_path, "left alone, though it may pack files this run wrote");
    }
    if (every && !plan.no_script.empty())
        warn_with_reason(image_path, "no rebuild.sh: " + plan.no_script);
    return {};
}
