/*
 * Answers the system's calls from maps that the functions here share: paths to file contents, a
 * set of folder paths, and descriptor numbers to a path and a position. A test fills the maps and
 * sets faults through namespace `fake`; the code under test then makes its calls, which find the
 * file by path and move bytes through `read_from` or `write_at_position`, where faults and the
 * disk's room cut a transfer short. The kernel copy uses the same two helpers and so meets the
 * same faults. State outlives a test, so each one starts with `reset`. No lock guards any of it.
 */
#include "fake_system.h"

#include "common/kernel_copy.h"
#include "common/system.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace {

struct fake_file {
    std::string bytes;
    std::int64_t change_time = 0;
    std::uint64_t index = 0;
    // Calls use some of these up: a rewrite, a growth and a `write_error_once` each clear their
    // own field, so they strike once.
    fake::faults faults;
    bool interrupt_next = true; // with faults.interrupted: the next call fails
    bool stream = false;        // a pipe's end: read once, front to back
};

struct descriptor {
    // The descriptor holds a path, not a file, so `file_of` looks the file up anew on each call.
    // It gives null once nothing has that path, and a rename has to change the path here too.
    std::string path;
    std::uint64_t position = 0;
    bool folder = false;
};

std::map<std::string, fake_file> files;
std::set<std::string> folders;
std::map<int, descriptor> descriptors;
fake::kernel the_kernel;
fake::faults new_file_faults;
std::int64_t clock_now = 1;
std::uint64_t next_index = 1;
constexpr int FIRST_FD = 10;
// Room left for file data. Only `write_at_position` takes from it: files set up with `put` cost
// nothing, and removing a file gives nothing back.
std::uint64_t space = UINT64_MAX;
std::string stop_path;
unsigned stop_creations = 0; // of stop_path still to come before the stop
std::string vanishing_path;  // removed once its kind has been looked at
std::function<void()> stop_words;
int temporary_left_error = 0;
unsigned temporaries = 0;
std::map<std::string, std::vector<std::size_t>> read_lengths;

bool is_folder(const std::string& path) {
    // The empty path is the working folder and needs no entry in `folders`, so a bare name such as
    // "f" has a parent it can be created in.
    return path.empty() || folders.count(path) != 0;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string without_trailing_slashes(std::string path) {
    // The size check keeps "/" whole; stripped to nothing, it would mean the working folder.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A name in the folder that `fd` holds open.
std::string in_folder(int fd, const char* name) {
    auto it = descriptors.find(fd);
    // An unknown `fd` gives a path such as "?/x", so the caller's lookup fails like that of a
    // missing name unless a test has put such a file.
    const std::string folder = it == descriptors.end() ? std::string("?") : it->second.path;
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

// Applies a rewrite that a read starting at `at` sets off.
void after_read(fake_file& file, std::uint64_t at) {
    // The read that sets this off has already copied the old bytes, so only later reads see the
    // new ones. The file's index stays, which leaves the change time as the sign of the rewrite in
    // its status.
    if (!file.faults.rewritten.empty() && at == file.faults.rewrite_at) {
        file.bytes = file.faults.rewritten;
        file.faults.rewritten.clear();
        file.change_time = ++clock_now;
    }
}

// With `interrupted` set, every other call on the file fails with EINTR.
bool interrupt(fake_file& file) {
    if (!file.faults.interrupted)
        return false;
    // The flag starts true, so the first call flips it to false and fails, the second flips it
    // back and goes through. It belongs to the file, not the descriptor: an open, a read and a
    // write all take turns on it.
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

opened_file open_fd(const std::string& path, bool folder = false) {
    int fd = FIRST_FD;
    // The lowest free number is taken, so a closed descriptor's number comes back into use.
    // Starting at `FIRST_FD` keeps clear of 0 to 2, which `sys_close_file` treats apart.
    while (descriptors.count(fd) != 0)
        ++fd;
    descriptors[fd] = {path, 0, folder};
    return {fd, 0};
}

void fill(const fake_file& file, file_status& status) {
    status = {};
    status.size = file.bytes.size();
    status.regular = !file.stream;
    // The index tells files apart, and `link` copies it, so two linked names report the same
    // identity.
    status.identity = {1, file.index};
    status.change_time = file.change_time;
}

// Where a transfer of `length` bytes at `at` meets a fault at `fault_at`.
std::size_t before_fault(std::uint64_t at, std::size_t length, int error, std::uint64_t fault_at) {
    // A transfer that ends exactly at the fault still passes whole. With a fault at 8, 10 bytes at
    // 5 are cut to 3; the next transfer starts at 8, gets 0, and the caller turns that into the
    // error.
    if (error == 0 || at + length <= fault_at)
        return length;
    return at >= fault_at ? 0 : static_cast<std::size_t>(fault_at - at);
}

// Writes as sys_write does, at the descriptor's position.
moved_bytes write_at_position(descriptor& d, fake_file& file, const unsigned char* data,
                              std::size_t length) {
    length = std::min(length, file.faults.most_per_write);
    // Judged by where the write starts: one that starts before `write_error_end` can still fail,
    // even if it reaches beyond it.
    const bool past = d.position >= file.faults.write_error_end;
    std::size_t n = before_fault(d.position, length, past ? 0 : file.faults.write_error,
                                 file.faults.write_error_at);
    if (n == 0 && length > 0 && file.faults.write_error != 0) {
        int error = file.faults.write_error;
        if (file.faults.write_error_once)
            file.faults.write_error = 0;
        return {0, error};
    }
    // Past the end, a write takes room on the disk.
    const std::uint64_t end = std::max<std::uint64_t>(file.bytes.size(), d.position);
    // Only bytes beyond `end` cost room. With 100 bytes in the file, a position of 90, a length of
    // 30 and 5 bytes of room, `n` becomes 10 + 5 = 15; the next write, at 105, gets nothing and
    // fails with ENOSPC.
    if (d.position + n > end && d.position + n - end > space)
        n = static_cast<std::size_t>(end - d.position + space);
    if (n == 0 && length > 0)
        return {0, ENOSPC};
    if (d.position + n > end)
        space -= d.position + n - end;
    // A position beyond the file's end leaves a gap, which this fills with zero bytes. `end` was
    // the position then, so the gap takes no room.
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
    // Checked before the end of the file, so an error set exactly at the file's size strikes the
    // read that would otherwise report the end.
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

// `clock_now` and `next_index` run on, so change times and identities given out later differ from
// earlier ones. `saves` stays as well, for `save_all` to use at exit.
void reset() {
    read_lengths.clear();
    files.clear();
    folders.clear();
    descriptors.clear();
    the_kernel = {};
    new_file_faults = {};
    space = UINT64_MAX;
    stop_path.clear();
    stop_words = nullptr;
    vanishing_path.clear();
    temporary_left_error = 0;
    temporaries = 0;
}

void put(const std::string& path, const std::string& bytes) {
    // On a path already in use this replaces bytes, index and change time, but the faults and the
    // stream mark set on it stay.
    fake_file& file = files[path];
    file.bytes = bytes;
    file.change_time = ++clock_now;
    file.index = next_index++;
}

void put_stream(const std::string& path, const std::string& bytes) {
    put(path, bytes);
    files[path].stream = true;
}

void put_folder(const std::string& path) {
    // Walks up to the top: "a/b/c" adds "a/b/c", "a/b" and "a", then stops at the empty path.
    for (std::string folder = without_trailing_slashes(path); !folder.empty();
         folder = parent_of(folder))
        folders.insert(folder);
}

bool folder_exists(const std::string& path) {
    return folders.count(without_trailing_slashes(path)) != 0;
}

std::map<std::string, std::string> tree(const std::string& path) {
    // The slash at the end keeps "ab" out of the tree of "a", and the folder "a" itself too. An
    // empty prefix matches every path.
    const std::string below = path.empty() ? path : without_trailing_slashes(path) + "/";
    std::map<std::string, std::string> found;
    for (const auto& [name, file] : files)
        if (name.compare(0, below.size(), below) == 0)
            found[name] = file.bytes;
    for (const std::string& folder : folders)
        if (folder.compare(0, below.size(), below) == 0)
            found[folder + "/"] = "";
    return found;
}

void set_space(std::uint64_t bytes) {
    space = bytes;
}

void stop_after_creating(const std::string& path, unsigned nth, std::function<void()> last_words) {
    stop_path = path;
    // Only `sys_create_new` counts down, so files made with `put` or as temporaries don't bring
    // the stop nearer.
    stop_creations = nth;
    stop_words = std::move(last_words);
}

void remove_once_looked_at(const std::string& path) {
    vanishing_path = path;
}

void leave_temporary_behind(int error) {
    temporary_left_error = error;
}

void set_faults(const std::string& path, const faults& f) {
    // Indexing makes an empty file if the path has none, so put the file first where its absence
    // matters.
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

std::vector<std::size_t> reads_of(const std::string& path) {
    return read_lengths[path];
}

void save_at_exit(const std::string& path, const std::string& to) {
    // The static registers the handler once, however many files are to be saved. Exit handlers run
    // in reverse order, so those registered later finish first, and the maps, built before this
    // call, are still there when `save_all` reads them.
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

opened_file sys_open_input_without_waiting(const char* path) {
    // Folders have no entry in `files`, so without this check an existing folder would come out as
    // ENOENT.
    if (is_folder(without_trailing_slashes(path)))
        return {-1, EISDIR};
    return sys_open_input(path);
}

opened_file sys_open_existing(const char* path) {
    return sys_open_input(path);
}

opened_file sys_create_new(const char* path) {
    if (files.count(path) != 0 || folders.count(path) != 0)
        return {-1, EEXIST};
    if (!is_folder(parent_of(path)))
        return {-1, ENOENT};
    fake::put(path, "");
    files[path].faults = new_file_faults;
    // The file is already in `files` but no descriptor is open yet. SIGKILL can't be caught and
    // skips exit handlers, `save_all` among them, so whatever the parent needs must be written out
    // by `stop_words`.
    if (path == stop_path && --stop_creations == 0) {
        if (stop_words)
            stop_words();
        std::raise(SIGKILL);
    }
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
    // After the interrupt check, so a call that fails with EINTR leaves the growth for the next
    // one, and before the read, so that read can already return the added bytes.
    file->bytes += file->faults.grows_at_first_read;
    file->faults.grows_at_first_read.clear();
    descriptor& d = descriptors[fd];
    // Kept from before the position moves, since `after_read` compares where the read started.
    const std::uint64_t at = d.position;
    moved_bytes n = read_from(*file, at, static_cast<unsigned char*>(buffer), length);
    d.position += n.count;
    after_read(*file, at);
    return n;
}

moved_bytes sys_read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
    fake_file* file = file_of(fd);
    if (file == nullptr)
        return {0, EBADF};
    if (interrupt(*file))
        return {0, EINTR};
    if (file->stream)
        return {0, ESPIPE};
    // Records the length asked for, not the bytes moved. Interrupted calls have returned by now
    // and leave no entry; a read that then meets `read_error` does.
    read_lengths[descriptors[fd].path].push_back(length);
    moved_bytes n = read_from(*file, offset, static_cast<unsigned char*>(buffer), length);
    after_read(*file, offset);
    return n;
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
    // A throwaway descriptor takes the move of the position, so the real one stays where it was.
    descriptor at = {descriptors[fd].path, offset};
    return write_at_position(at, *file, static_cast<const unsigned char*>(data), length);
}

int sys_close_file(int fd) {
    // The standard descriptors are the test's own, and stay open for it.
    if (fd >= 0 && fd <= 2 && descriptors.count(fd) == 0)
        return 0;
    // Looked up before the descriptor is erased, as `file_of` needs it. A close that reports
    // `close_error` has still closed: a second try gets EBADF.
    fake_file* file = file_of(fd);
    if (descriptors.erase(fd) == 0)
        return EBADF;
    return file != nullptr ? file->faults.close_error : 0;
}

std::uint64_t sys_open_files_limit() {
    return 1024;
}

opened_file sys_open_unnamed(const char*) {
    return {-1, EOPNOTSUPP};
}

opened_file sys_open_unnamed_at(int) {
    return {-1, EOPNOTSUPP};
}

int sys_link_unnamed(int, int, const char*) {
    return EOPNOTSUPP;
}

int sys_rename_at(int folder, const char* from, const char* to) {
    const std::string old_path = in_folder(folder, from);
    const std::string new_path = in_folder(folder, to);
    auto it = files.find(old_path);
    if (it == files.end())
        return ENOENT;
    if (folders.count(new_path) != 0)
        return EISDIR;
    // Taken out before the erase destroys it and put in only afterwards, so renaming a file to its
    // own name keeps it. A file already at `new_path` is replaced.
    fake_file moved = std::move(it->second);
    files.erase(it);
    files[new_path] = std::move(moved);
    // Open descriptors find their file by path, so they must follow it to the new name.
    for (auto& [fd, d] : descriptors)
        if (d.path == old_path)
            d.path = new_path;
    return 0;
}

int sys_remove_at(int folder, const char* name) {
    return files.erase(in_folder(folder, name)) != 0 ? 0 : ENOENT;
}

int sys_list_folder(const char* path, std::vector<std::string>& names) {
    const std::string folder = without_trailing_slashes(path);
    if (!is_folder(folder))
        return ENOENT;
    const std::string below = folder.empty() ? folder : folder + "/";
    for (const auto& [name, bytes] : fake::tree(folder)) {
        // `tree` goes all the way down, and only direct children are kept. For "a", the entry
        // "a/b/" becomes "b" and stays, while "a/b/c" becomes "b/c" and is dropped. Names are
        // added to what `names` already holds.
        std::string rest = name.substr(below.size());
        if (!rest.empty() && rest.back() == '/')
            rest.pop_back();
        if (rest.find('/') == std::string::npos)
            names.push_back(rest);
    }
    return 0;
}

int sys_kind_at(int folder, const char* name, name_kind& kind) {
    const std::string path = in_folder(folder, name);
    kind = files.count(path) != 0 ? name_kind::file
           : is_folder(path)      ? name_kind::folder
                                  : name_kind::none;
    // The caller is still told it is a file, then finds it gone. Clearing the path makes this
    // happen once.
    if (path == vanishing_path) {
        files.erase(path);
        vanishing_path.clear();
    }
    return 0;
}

int sys_remove_file(const char* path) {
    return files.erase(path) != 0 ? 0 : ENOENT;
}

int sys_status_by_path(const char* path, file_status& status) {
    auto it = files.find(path);
    if (it == files.end() && is_folder(without_trailing_slashes(path))) {
        status = {};
        status.directory = true;
        return 0;
    }
    if (it == files.end())
        return ENOENT;
    fill(it->second, status);
    return 0;
}

int sys_status_of(int fd, file_status& status) {
    auto open = descriptors.find(fd);
    // Folders come first: `file_of` finds no file for a folder's path, which would end in EBADF.
    if (open != descriptors.end() && open->second.folder) {
        status = {};
        status.directory = true;
        return 0;
    }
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
    if (file->stream)
        return ESPIPE;
    length = file->bytes.size();
    return 0;
}

int sys_cut_file(int fd, std::uint64_t length) {
    fake_file* file = file_of(fd);
    if (file == nullptr)
        return EBADF;
    // A longer length adds zero bytes. Neither `space` nor the position changes: after a cut from
    // 100 to 40 with the position at 100, the next write fills 40 to 99 with zeros.
    file->bytes.resize(length);
    file->change_time = ++clock_now;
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
    // `from` and `to` are already held here. The callback may change or add files, which leaves
    // pointers into the map valid, but must not remove or rename these two.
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
        // Moves on by what was written, not what was read, so after a short write the rest of the
        // piece is read again.
        source.position += put.count;
        copy.moved += put.count;
        if (put.error != 0) {
            copy.write_error = put.error;
            return copy;
        }
    }
    // Reached once `most` stopped the copy early. With `size` 10000 and `most` 5000, pieces of
    // 4096 and 904 bytes move, then the set errors are reported. An input that ends sooner has
    // already returned above, without them.
    if (copy.moved < size) {
        copy.read_error = the_kernel.read_error;
        copy.write_error = the_kernel.write_error;
    }
    return copy;
}

// Its other ways are not there: the writer's and the unpack's loops do
// that work, as on a system without them.
kernel_copy copy_by_range(int, int, std::uint64_t) {
    return {};
}

kernel_copy copy_range_at(int, std::uint64_t, int, std::uint64_t) {
    return {};
}

void start_output(int) {}

void release_reservation(int) {}

// A temporary file keeps no name in its folder, unless it is to be left
// behind.
temporary_file sys_open_temporary(const char* folder, const char* name_start) {
    const std::string name =
        std::string(folder) + "/" + name_start + "-" + std::to_string(++temporaries);
    temporary_file made;
    // The prefix puts the hidden file outside the folder's path, so `tree` and `sys_list_folder`
    // of that folder don't show it, while its descriptor works as usual.
    const std::string kept = temporary_left_error != 0 ? name : "(temporary) " + name;
    fake::put(kept, "");
    files[kept].faults = new_file_faults;
    made.fd = open_fd(kept).fd;
    if (temporary_left_error != 0) {
        made.left_behind = name;
        made.left_error = temporary_left_error;
        // Cleared so that only one temporary file is left behind for each request.
        temporary_left_error = 0;
    }
    return made;
}

std::string sys_temporary_folder() {
    return "/tmp";
}

int sys_make_folder(const char* path) {
    const std::string folder = without_trailing_slashes(path);
    if (is_folder(folder) || files.count(folder) != 0)
        return EEXIST;
    // Unlike `put_folder`, this doesn't make missing parents.
    if (!is_folder(parent_of(folder)))
        return ENOENT;
    folders.insert(folder);
    return 0;
}

opened_file sys_open_folder(const char* path) {
    const std::string folder = without_trailing_slashes(path);
    if (is_folder(folder))
        return open_fd(folder, true);
    return {-1, files.count(folder) != 0 ? ENOTDIR : ENOENT};
}

int sys_folder_is_empty(int folder, bool& empty) {
    auto it = descriptors.find(folder);
    if (it == descriptors.end() || !it->second.folder)
        return EBADF;
    // `tree` leaves out the folder itself, so no entries means nothing is in it.
    empty = fake::tree(it->second.path).empty();
    return 0;
}

int sys_make_folder_at(int folder, const char* name) {
    return sys_make_folder(in_folder(folder, name).c_str());
}

opened_file sys_open_folder_at(int folder, const char* name) {
    return sys_open_folder(in_folder(folder, name).c_str());
}

opened_file sys_create_new_at(int folder, const char* name) {
    return sys_create_new(in_folder(folder, name).c_str());
}

opened_file sys_open_input_at(int folder, const char* name) {
    return sys_open_input(in_folder(folder, name).c_str());
}

std::string sys_upper_case_name(const std::string& name) {
    return name;
}
