/*
 * Turns a path and a reason into one line on standard error; the fatal calls pass through
 * warn_with_reason too, then exit.
 */
#include "common/fail.h"

#include "common/file.h"
#include "common/output.h"
#include "common/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

void warn_with_reason(std::string_view path, std::string_view reason) {
    std::string line;
    if (!path.empty()) {
        line.append(path);
        line.append(": ");
    }
    line.append(reason);
    // Only a terminal gets the escaped form; the newline is added afterwards, so it never goes
    // through escape_text.
    if (sys_is_terminal(STDERR_FD))
        line = escape_text(line);
    line.push_back('\n');

    flush_output();
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void warn_with(const failure& failed) {
    warn_with_reason(failed.path, failed.reason);
    for (const std::string& note : failed.notes)
        warn_with_reason("", note);
}

void fail_with_reason(std::string_view path, std::string_view reason) {
    warn_with_reason(path, reason);
    // This runs atexit handlers but unwinds no stack, so destructors of the callers' locals don't
    // run.
    std::exit(EXIT_FAILURE);
}

void fail_with(const failure& failed) {
    fail_with_reason(failed.path, failed.reason);
}

failure path_failure(std::string_view path, int error) {
    // The string copies strerror's text, which a later strerror call may overwrite.
    return {std::string(path), std::strerror(error)};
}

void fail_with_path(std::string_view path, int error) {
    fail_with(path_failure(path, error));
}

failure temporary_folder_failure(int error) {
    return {sys_temporary_folder(), std::string("the temporary folder (") +
                                        TEMPORARY_FOLDER_VARIABLE + "): " + std::strerror(error)};
}
