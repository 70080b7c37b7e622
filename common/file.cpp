// What the file layer does the same way on every system, on top of the
// calls that each system's part provides.
#include "common/file.h"

#include <cerrno>
#include <string>

std::int64_t read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        std::int64_t n = read_some_at(fd, offset + done, out + done, length - done);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

bool write_all(int fd, const void* data, std::size_t length, std::size_t& written) {
    const auto* in = static_cast<const unsigned char*>(data);
    for (written = 0; written < length;) {
        std::int64_t n = write_some(fd, in + written, length - written);
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// As the system resolves it: relative to the folder that holds the link.
std::string link_target(const std::string& link, const std::string& text) {
    if (!text.empty() && text[0] == '/')
        return text;
    std::size_t slash = link.rfind('/');
    return slash == std::string::npos ? text : link.substr(0, slash + 1) + text;
}

// As many links as the system follows in one path, and a few tries more for
// a name that comes and goes between the two opens.
constexpr int OPEN_OUTPUT_ATTEMPTS = 40;

} // namespace

// The existing file first, then an exclusive create, tells which of the two
// this call did. A dangling link fails both; the file it names is created
// exclusively in its place, so that this call knows it made it.
int open_output(const char* path, std::string& created) {
    created.clear();
    std::string target = path;
    for (int attempt = 0; attempt < OPEN_OUTPUT_ATTEMPTS; ++attempt) {
        int fd = open_existing_output(target.c_str());
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = create_new_output(target.c_str());
        if (fd >= 0)
            created = target;
        if (fd >= 0 || errno != EEXIST)
            return fd;
        std::string text;
        if (read_link(target.c_str(), text))
            target = link_target(target, text);
    }
    errno = ELOOP;
    return -1;
}
