#include "common/output.h"

#include "common/fail.h"
#include "common/file.h"
#include "common/text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char STANDARD_OUTPUT[] = "standard output";

int first_error = 0;

void keep_first_error(int error) {
    if (first_error == 0)
        first_error = error != 0 ? error : EIO;
}

} // namespace

void treat_closed_pipe_as_error() {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void treat_file_size_limit_as_error() {
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

void print_line(std::string_view line, bool escape_on_terminal) {
    static const bool terminal = sys_is_terminal(STDOUT_FD);
    std::string shown = escape_on_terminal && terminal ? escape_text(line) : std::string(line);
    shown.push_back('\n');
    // The C library's streams say what failed only through errno.
    if (std::fwrite(shown.data(), 1, shown.size(), stdout) != shown.size())
        keep_first_error(errno);
}

// Through the same stream as the lines, so that the two never pass each
// other; a large piece goes straight to the file past stdio's buffer.
int print_bytes(const unsigned char* data, std::size_t length) {
    if (std::fwrite(data, 1, length, stdout) != length)
        return errno != 0 ? errno : EIO;
    return 0;
}

int flush_printed() {
    if (std::fflush(stdout) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

void flush_output() {
    if (std::fflush(stdout) != 0)
        keep_first_error(errno);
}

failure printing_failed(int error) {
    return {STANDARD_OUTPUT, std::strerror(error)};
}

failure finish_output() {
    flush_output();
    if (int error = sys_close_file(STDOUT_FD))
        keep_first_error(error);
    const int error = first_error;
    first_error = 0;
    return error != 0 ? printing_failed(error) : failure{};
}
