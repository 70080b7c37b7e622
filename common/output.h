// Standard output, checked. A report that can't be written must not pass
// for a complete one, but it is no reason to leave an image half made: the
// first failure is kept and reported when the output is finished.
#pragma once

#include "common/fail.h"

#include <cstddef>
#include <string_view>

// From now on a closed pipe on standard output, or on any file, is a write
// error like a full disk rather than the end of the process.
void treat_closed_pipe_as_error();

// From now on a write past the file-size limit (ulimit -f) fails with "File
// too large" like any other failed write, instead of ending the process
// without a word and with a file cut short.
void treat_file_size_limit_as_error();

// Writes the line and a newline. With `escape_on_terminal`, text from
// outside is shown through escape_text where standard output is a terminal,
// and left as it is for files and pipes, which scripts read.
void print_line(std::string_view line, bool escape_on_terminal);

// Writes raw bytes to standard output; returns the error that stopped it.
int print_bytes(const unsigned char* data, std::size_t length);
// Empties the stream into descriptor 1, so that what is then written there
// directly (by a copy inside the kernel) comes after it; returns the error
// that stopped it.
int flush_printed();
// A failure of standard output, with the system's `error`.
failure printing_failed(int error);

// Empties the stream into standard output, as before a line on standard
// error; a failure is kept for finish_output, as a line's is.
void flush_output();

// Flushes and closes standard output; the failure "standard output:
// MESSAGE" where that or any earlier write failed.
failure finish_output();
