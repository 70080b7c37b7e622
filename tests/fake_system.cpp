#include "fake_system.h"

#include "common/kernel_copy.h"
#include "common/system.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

namespace {

struct fake_file {
    std::string bytes;
    std::int64_t change_time = 0;
    std::uint64_t index = 0;
    fake::faults faults;
    bool interrupt_next = true; // with faults.interrupted: the next call fails
};

struct descriptor {
    std::string path;
    std::uint64_t position = 0;
};

std::map<std::string, fake_file> files;
std::map<int, descriptor> descriptors;
fake::kernel the_kernel;
fake::faults new_file_faults;
std::int64_t clock_now = 1;
std::uint64_t next_index = 1;
constexpr int FIRST_FD = 10;

// With `interrupted` set, every other call on the file fails with EINTR.
bool interrupt(fake_file& file) {
    if (!file.faults.interrupted)
        return false;
    file.interrupt_next = !file.interrupt_next;
    return !file.interrupt_next;
}

fake_file* file_of(int fd) {
    auto it = descriptors.find(fd);
    if (it == descriptors.end())
        return nullptr;
    auto found = files.find(it->second.path);
    return found == files.end() ? nullptr : &found->second;
}

opened_file open_fd(const std::string& path) {
    int fd = FIRST_FD;
    while (descriptors.count(fd) != 0)
        ++fd;
    descriptors[fd] = {path, 0};
    return {fd, 0};
}

void fill(const fake_file& file, file_status& status) {
    status = {};
    status.size = file.bytes.size();
    status.regular = true;
    status.identity = {1, file.index};
    status.change_time = file.change_time;
}

// Where a transfer of `length` bytes at `at` meets a fault at `fault_at`.
std::size_t before_fault(std::uint64_t at, std::size_t length, int error, std::uint64_t fault_at) {
    if (error == 0 || at + length <= fault_at)
        return length;
    return at >= fault_at ? 0 : static_cast<std::size_t>(fault_at - at);
}

// Writes as sys_write does, at the descriptor's position.
moved_bytes write_at_position(descriptor& d, fake_file& file, const unsigned char* data,
                              std::size_t length) {
    length = std::min(length, file.faults.most_per_write);
    const bool past = d.position >= file.faults.write_error_end;
    std::size_t n = before_fault(d.position, length, past ? 0 : file.faults.write_error,
                                 file.faults.write_error_at);
    if (n == 0 && length > 0 && file.faults.write_error != 0) {
        int error = file.faults.write_error;
        if (file.faults.write_error_once)
            file.faults.write_error = 0;
        return {0, error};
    }
    if (file.bytes.size() < d.position + n)
        file.bytes.resize(d.position + n);
    std::memcpy(&file.bytes[d.position], data, n);
    d.position += n;
    file.change_time = ++clock_now;
    return {n, 0};
}

moved_bytes read_from(const fake_file& file, std::uint64_t at, unsigned char* out,
                      std::size_t length) {
    length = std::min(length, file.faults.most_per_read);
    std::size_t n = before_fault(at, length, file.faults.read_error, file.faults.read_error_at);
    if (n == 0 && length > 0 && file.faults.read_error != 0)
        return {0, file.faults.read_error};
    if (at >= file.bytes.size())
        return {0, 0};
    n = std::min<std::size_t>(n, file.bytes.size() - at);
    std::memcpy(out, file.bytes.data() + at, n);
    return {n, 0};
}

std::map<std::string, std::string> saves;

void save_all() {
    for (const auto& [path, to] : saves) {
        std::ofstream out(to, std::ios::binary);
        out << fake::contents(path);
    }
}

} // namespace

namespace fake {

void reset() {
    files.clear();
    descriptors.clear();
    the_kernel = {};
    new_file_faults = {};
}

void put(const std::string& path, const std::string& bytes) {
    fake_file& file = files[path];
    file.bytes = bytes;
    file.change_time = ++clock_now;
    file.index = next_index++;
}

void set_faults(const std::string& path, const faults& f) {
    files[path].faults = f;
}

void set_kernel(const kernel& k) {
    the_kernel = k;
}

void set_faults_of_new_files(const faults& f) {
    new_file_faults = f;
}

bool exists(const std::string& path) {
    return files.count(path) != 0;
}

std::string contents(const std::string& path) {
    auto it = files.find(path);
    return it == files.end() ? std::string() : it->second.bytes;
}

// Enough of a link for these tests: the same identity and bytes, not one
// file shared by two names.
void link(const std::string& existing, const std::string& path) {
    files[path] = files[existing];
}

void touch(const std::string& path) {
    files[path].change_time = ++clock_now;
}

std::size_t open_descriptors() {
    return descriptors.size();
}

void save_at_exit(const std::string& path, const std::string& to) {
    static const bool registered = std::atexit(save_all) == 0;
    (void)registered;
    saves[path] = to;
}

} // namespace fake

// ---- system.h ----

char** utf8_arguments(int, char** argv) {
    return argv;
}

bool reserve_standard_descriptors() {
    return true;
}

argument_limits sys_argument_limits_now() {
    return {UINT64_MAX};
}

bool sys_is_terminal(int) {
    return false;
}

opened_file sys_open_input(const char* path) {
    auto it = files.find(path);
    if (it == files.end())
        return {-1, ENOENT};
    if (interrupt(it->second))
        return {-1, EINTR};
    return open_fd(path);
}

opened_file sys_open_existing(const char* path) {
    return sys_open_input(path);
}

opened_file sys_create_new(const char* path) {
    if (files.count(path) != 0)
        return {-1, EEXIST};
    fake::put(path, "");
    files[path].faults = new_file_faults;
    return open_fd(path);
}

int sys_read_link(const char*, std::string&) {
    return EINVAL;
}

moved_bytes sys_read_some(int fd, void* buffer, std::size_t length) {
    fake_file* file = file_of(fd);
    if (file == nullptr)
        return {0, EBADF};
    if (interrupt(*file))
        return {0, EINTR};
    file->bytes += file->faults.grows_at_first_read;
    file->faults.grows_at_first_read.clear();
    descriptor& d = descriptors[fd];
    moved_bytes n = read_from(*file, d.position, static_cast<unsigned char*>(buffer), length);
    d.position += n.count;
    return n;
}

moved_bytes sys_read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
    fake_file* file = file_of(fd);
    if (file == nullptr)
        return {0, EBADF};
    if (interrupt(*file))
        return {0, EINTR};
    return read_from(*file, offset, static_cast<unsigned char*>(buffer), length);
}

moved_bytes sys_write(int fd, const void* data, std::size_t length) {
    fake_file* file = file_of(fd);
    if (file == nullptr)
        return {0, EBADF};
    if (interrupt(*file))
        return {0, EINTR};
    return write_at_position(descriptors[fd], *file, static_cast<const unsigned char*>(data),
                             length);
}

moved_bytes sys_write_at(int fd, std::uint64_t offset, const void* data, std::size_t length) {
    fake_file* file = file_of(fd);
    if (file == nullptr)
        return {0, EBADF};
    if (interrupt(*file))
        return {0, EINTR};
    descriptor at = {descriptors[fd].path, offset};
    return write_at_position(at, *file, static_cast<const unsigned char*>(data), length);
}

int sys_close_file(int fd) {
    fake_file* file = file_of(fd);
    if (descriptors.erase(fd) == 0)
        return EBADF;
    return file != nullptr ? file->faults.close_error : 0;
}

int sys_remove_file(const char* path) {
    return files.erase(path) != 0 ? 0 : ENOENT;
}

int sys_status_by_path(const char* path, file_status& status) {
    auto it = files.find(path);
    if (it == files.end())
        return ENOENT;
    fill(it->second, status);
    return 0;
}

int sys_status_of(int fd, file_status& status) {
    fake_file* file = file_of(fd);
    if (file == nullptr)
        return EBADF;
    if (file->faults.status_error != 0)
        return file->faults.status_error;
    fill(*file, status);
    return 0;
}

int sys_seek_length(int fd, std::uint64_t& length) {
    fake_file* file = file_of(fd);
    if (file == nullptr)
        return EBADF;
    length = file->bytes.size();
    return 0;
}

int sys_cut_file(int fd, std::uint64_t length) {
    fake_file* file = file_of(fd);
    if (file == nullptr)
        return EBADF;
    file->bytes.resize(length);
    file->change_time = ++clock_now;
    return 0;
}

int sys_position(int fd, std::uint64_t& offset) {
    if (file_of(fd) == nullptr)
        return EBADF;
    offset = descriptors[fd].position;
    return 0;
}

// ---- kernel_copy.h ----

bool kernel_copy_available() {
    return the_kernel.available;
}

kernel_copy copy_in_kernel(int in, int out, std::uint64_t size) {
    kernel_copy copy;
    fake_file* from = file_of(in);
    fake_file* to = file_of(out);
    if (from == nullptr || to == nullptr)
        return copy;
    if (the_kernel.meanwhile)
        the_kernel.meanwhile(descriptors[in].path);
    descriptor& source = descriptors[in];
    const std::uint64_t want = std::min(size, the_kernel.most);
    while (copy.moved < want) {
        unsigned char piece[4096];
        auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, want - copy.moved));
        moved_bytes got = read_from(*from, source.position, piece, length);
        if (got.error != 0 || got.count == 0) {
            copy.read_error = got.error;
            return copy;
        }
        moved_bytes put = write_at_position(descriptors[out], *to, piece, got.count);
        source.position += put.count;
        copy.moved += put.count;
        if (put.error != 0) {
            copy.write_error = put.error;
            return copy;
        }
    }
    if (copy.moved < size) {
        copy.read_error = the_kernel.read_error;
        copy.write_error = the_kernel.write_error;
    }
    return copy;
}

// The writer makes no folders: these are never called by its tests.
// The writer's tests need no temporary files.
opened_file sys_open_temporary(const char*) {
    return {-1, ENOSYS};
}

std::string sys_temporary_folder() {
    return "/tmp";
}

int sys_make_folder(const char*) {
    return ENOSYS;
}

opened_file sys_open_folder(const char*) {
    return {-1, ENOSYS};
}

int sys_folder_is_empty(int, bool&) {
    return ENOSYS;
}

int sys_make_folder_at(int, const char*) {
    return ENOSYS;
}

opened_file sys_open_folder_at(int, const char*) {
    return {-1, ENOSYS};
}

opened_file sys_create_new_at(int, const char*) {
    return {-1, ENOSYS};
}

std::string sys_upper_case_name(const std::string& name) {
    return name;
}
