#include "common/fail.h"

#include "common/file.h"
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
    if (sys_is_terminal(STDERR_FD))
        line = escape_text(line);
    line.push_back('\n');

    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace {
int failure_status = EXIT_FAILURE;
} // namespace

void set_failure_status(int status) {
    failure_status = status;
}

void fail_with_reason(std::string_view path, std::string_view reason) {
    warn_with_reason(path, reason);
    std::exit(failure_status);
}

void fail_with(const failure& failed) {
    fail_with_reason(failed.path, failed.reason);
}

void fail_with_path(std::string_view path, int error) {
    fail_with_reason(path, std::strerror(error));
}

void fail_in_temporary_folder(int error) {
    fail_with_reason(sys_temporary_folder(), std::string("the temporary folder (") +
                                                 TEMPORARY_FOLDER_VARIABLE +
                                                 "): " + std::strerror(error));
}
