#include "common/file.h"

#include <cerrno>
#include <string>

namespace {

// Calls `write(done)`, which writes from byte `done` on, until every byte
// has gone; a shorter count comes with its error.
template <typename write_call> moved_bytes write_every_byte(std::size_t length, write_call write) {
    moved_bytes done;
    while (done.count < length) {
        moved_bytes n = again_if_interrupted([&] { return write(done.count); });
        if (n.error != 0 || n.count == 0)
            return {done.count, n.error != 0 ? n.error : EIO};
        done.count += n.count;
    }
    return done;
}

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

bool same_file(const file_identity& a, const file_identity& b) {
    return (a.device != 0 || a.index != 0) && a.device == b.device && a.index == b.index;
}

opened_file open_input(const char* path) {
    return again_if_interrupted([&] { return sys_open_input(path); });
}

opened_file open_input_without_waiting(const char* path) {
    return again_if_interrupted([&] { return sys_open_input_without_waiting(path); });
}

// The existing file first, then an exclusive create, tells which of the two
// this call did. A dangling link fails both; the file it names is created
// exclusively in its place, so that this call knows it made it.
opened_file open_output(const char* path, std::string& created) {
    created.clear();
    std::string target = path;
    for (int attempt = 0; attempt < OPEN_OUTPUT_ATTEMPTS; ++attempt) {
        opened_file file = again_if_interrupted([&] { return sys_open_existing(target.c_str()); });
        if (file.error != ENOENT)
            return file;
        file = again_if_interrupted([&] { return sys_create_new(target.c_str()); });
        if (file.error == 0)
            created = target;
        if (file.error != EEXIST)
            return file;
        std::string text;
        if (sys_read_link(target.c_str(), text) == 0)
            target = link_target(target, text);
    }
    return {-1, ELOOP};
}

int cut_file(int fd, std::uint64_t length) {
    return again_if_interrupted([&] { return sys_cut_file(fd, length); });
}

moved_bytes read_some(int fd, void* buffer, std::size_t length) {
    return again_if_interrupted([&] { return sys_read_some(fd, buffer, length); });
}

moved_bytes read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    moved_bytes done;
    while (done.count < length) {
        moved_bytes n = again_if_interrupted([&] {
            return sys_read_at(fd, offset + done.count, out + done.count, length - done.count);
        });
        if (n.error != 0 || n.count == 0)
            return {done.count, n.error};
        done.count += n.count;
    }
    return done;
}

moved_bytes write_all(int fd, const void* data, std::size_t length) {
    const auto* in = static_cast<const unsigned char*>(data);
    return write_every_byte(
        length, [&](std::size_t done) { return sys_write(fd, in + done, length - done); });
}

moved_bytes write_all_at(int fd, std::uint64_t offset, const void* data, std::size_t length) {
    const auto* in = static_cast<const unsigned char*>(data);
    return write_every_byte(length, [&](std::size_t done) {
        return sys_write_at(fd, offset + done, in + done, length - done);
    });
}

temporary_file open_temporary(const char* folder, const char* name_start) {
    return again_if_interrupted([&] { return sys_open_temporary(folder, name_start); });
}

int make_folder(const char* path) {
    return again_if_interrupted([&] { return sys_make_folder(path); });
}

opened_file open_folder(const char* path) {
    return again_if_interrupted([&] { return sys_open_folder(path); });
}

int folder_is_empty(int folder, bool& empty) {
    return again_if_interrupted([&] { return sys_folder_is_empty(folder, empty); });
}

int make_folder_at(int folder, const char* name) {
    return again_if_interrupted([&] { return sys_make_folder_at(folder, name); });
}

opened_file open_folder_at(int folder, const char* name) {
    return again_if_interrupted([&] { return sys_open_folder_at(folder, name); });
}

opened_file create_new_at(int folder, const char* name) {
    return again_if_interrupted([&] { return sys_create_new_at(folder, name); });
}

opened_file open_input_at(int folder, const char* name) {
    return again_if_interrupted([&] { return sys_open_input_at(folder, name); });
}

opened_file open_unnamed(const char* folder) {
    return again_if_interrupted([&] { return sys_open_unnamed(folder); });
}

opened_file open_unnamed_at(int folder) {
    return again_if_interrupted([&] { return sys_open_unnamed_at(folder); });
}

int kind_at(int folder, const char* name, name_kind& kind) {
    return again_if_interrupted([&] { return sys_kind_at(folder, name, kind); });
}
