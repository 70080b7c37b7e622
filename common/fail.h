// The one way these programs report a failure, as errc(3) does: a line on
// standard error and exit status 1. orv-mkfs's build ends here where it
// meets one; orv-lsfs's commands hand a `failure` back, and only its entry
// point says it and sets the status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A failure handed back: the line fail_with_reason writes, not yet written.
struct failure {
    std::string path;
    std::string reason;
    std::vector<std::string> notes = {}; // lines said after it, each as it is
    explicit operator bool() const { return !reason.empty(); }
};

// The failure with the system's text for `error`, as fail_with_path says it.
failure path_failure(std::string_view path, int error);

// A failure of the temporary folder's (a pipe's image is kept there):
// "FOLDER: the temporary folder (TMPDIR): MESSAGE".
failure temporary_folder_failure(int error);

// Writes the failure's line and ends the process, as fail_with_reason.
[[noreturn]] void fail_with(const failure& failed);

// Writes "PATH: MESSAGE" on standard error (only "MESSAGE" when PATH is
// empty), MESSAGE being the system's text for `error`, and ends the process
// with status 1. Standard output is flushed first, so that in a combined log
// the failure line follows the progress line it belongs to; whatever else
// must reach a file on the way out registers with atexit.
[[noreturn]] void fail_with_path(std::string_view path, int error);

// The same with a fixed reason of our own instead of the system's message.
[[noreturn]] void fail_with_reason(std::string_view path, std::string_view reason);

// Writes the line fail_with_reason writes, and carries on.
void warn_with_reason(std::string_view path, std::string_view reason);

// Writes the failure's line, and carries on.
void warn_with(const failure& failed);
