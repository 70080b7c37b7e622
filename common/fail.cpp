#include "common/fail.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
void (*failure_flush)() = nullptr;
}

void set_failure_flush(void (*flush)()) {
    failure_flush = flush;
}

void fail_with_path(std::string_view path, const char* message) {
    if (message == nullptr)
        message = std::strerror(errno); // before anything else can change errno
    std::string line;
    if (!path.empty()) {
        line.append(path);
        line.append(": ");
    }
    line.append(message);
    line.push_back('\n');

    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (failure_flush != nullptr)
        failure_flush();
    std::exit(EXIT_FAILURE);
}
