// The one way this program reports a failure: a line on standard error, the
// partial image kept, exit status 1. Callers never see an error value.
#pragma once

#include <string_view>

// Writes "PATH: MESSAGE" on standard error (only "MESSAGE" when PATH is empty)
// and ends the process with status 1. MESSAGE defaults to the system's text
// for the current errno. Standard output is flushed first, so that in a
// combined log the failure line follows the progress line it belongs to; then
// the hook set by set_failure_flush runs, so the image keeps what was written.
[[noreturn]] void fail_with_path(std::string_view path, const char* message = nullptr);

// Registers what fail_with_path runs before it exits (nullptr for nothing).
// The hook must not fail in turn: it ignores its own errors.
void set_failure_flush(void (*flush)());
