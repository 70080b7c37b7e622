// The system calls of system.h on Linux, macOS and the BSDs.
#include "common/system.h"

#include "common/posix.h"
#include "common/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this; sys_argument_limits_now measures it.
extern "C" char** environ;

namespace {

void status_from(const struct stat& from, file_status& status) {
    status.size = static_cast<std::uint64_t>(from.st_size);
    status.regular = S_ISREG(from.st_mode);
    status.directory = S_ISDIR(from.st_mode);
    status.character_device = S_ISCHR(from.st_mode);
    status.block_device = S_ISBLK(from.st_mode);
    status.identity = {static_cast<std::uint64_t>(from.st_dev),
                       static_cast<std::uint64_t>(from.st_ino)};
    constexpr std::int64_t NANOSECONDS = 1000000000;
#ifdef ORV_HAVE_ST_CTIM
    // 2 seconds and 5 nanoseconds become 2000000005.
    status.change_time = from.st_ctim.tv_sec * NANOSECONDS + from.st_ctim.tv_nsec;
#else
    // Whole seconds only: two changes within one second give the same number.
    status.change_time = from.st_ctime * NANOSECONDS;
#endif
}

// Takes the call's result directly: errno is read only after a failure, and another call in
// between could change it.
opened_file opened(int fd) {
    return {fd, fd < 0 ? errno : 0};
}

int error_of(int result) {
    return result == 0 ? 0 : errno;
}

// A descriptor that nothing can be written through: /dev/null opened read
// only, or, where /dev is empty, the read end of a pipe with no writer.
int unwritable_descriptor() {
    // Without O_CLOEXEC, as the descriptor may itself become a standard stream, which a program
    // started later inherits.
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0)
        return fd;
    int ends[2];
    if (pipe(ends) != 0)
        return -1;
    (void)close(ends[1]); // its reader then meets the end
    return ends[0];
}

// FreeBSD says EMLINK, NetBSD EFTYPE, where O_NOFOLLOW meets a link.
opened_file folder_opened(int fd) {
    opened_file folder = opened(fd);
#if defined(__FreeBSD__) || defined(__DragonFly__)
    if (folder.error == EMLINK)
        folder.error = ELOOP;
#endif
#ifdef EFTYPE
    if (folder.error == EFTYPE)
        folder.error = ELOOP;
#endif
    return folder;
}

} // namespace

char** utf8_arguments(int, char** argv) {
    return argv;
}

bool reserve_standard_descriptors() {
    // All three are looked at before any is filled: the spare takes the lowest free number, and a
    // closed stream would then look open.
    bool closed[3];
    for (int fd = 0; fd <= 2; ++fd)
        closed[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
    if (!closed[0] && !closed[1] && !closed[2])
        return true;
    int spare = unwritable_descriptor();
    if (spare < 0)
        return false;
    // With 0 and 2 closed, the spare opens as 0, is passed over here, and is copied onto 2.
    for (int fd = 0; fd <= 2; ++fd)
        if (closed[fd] && fd != spare && dup2(spare, fd) != fd)
            return false;
    if (spare > 2)
        (void)close(spare); // a copy of a stream that stays open
    return true;
}

argument_limits sys_argument_limits_now() {
    // POSIX's least, where the system won't say.
    constexpr long LEAST_ARG_MAX = 4096;
    // -1 stands for no fixed limit as well as for a failure; both fall back to the least.
    long max = sysconf(_SC_ARG_MAX);
    argument_limits limits;
    limits.total = static_cast<std::uint64_t>(max > 0 ? max : LEAST_ARG_MAX);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // The text, its NUL and its pointer: "A=1" takes 3 + 1 + 8 = 12 bytes where pointers have
        // 8.
        std::uint64_t size = std::strlen(*variable) + 1 + sizeof(char*);
        // Takes off no more than is left, so that a large environment brings the unsigned total to
        // 0 instead of wrapping it round.
        limits.total -= std::min(limits.total, size);
    }
    return limits;
}

std::uint64_t sys_open_files_limit() {
    // POSIX's least, where the system won't say.
    constexpr long LEAST_OPEN_MAX = 20;
    const long max = sysconf(_SC_OPEN_MAX);
    return static_cast<std::uint64_t>(max > 0 ? max : LEAST_OPEN_MAX);
}

bool sys_is_terminal(int fd) {
    return isatty(fd) == 1;
}

std::string sys_upper_case_name(const std::string& name) {
    std::string upper = name;
    for (char& c : upper)
        c = ascii_upper(c);
    return upper;
}

opened_file sys_open_input(const char* path) {
    return opened(open(path, O_RDONLY | O_CLOEXEC));
}

// O_NONBLOCK stays on the descriptor, so a later read from a FIFO whose writer has sent nothing
// yet gives EAGAIN instead of waiting.
opened_file sys_open_input_without_waiting(const char* path) {
    return opened(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

opened_file sys_open_existing(const char* path) {
    return opened(open(path, O_WRONLY | O_CLOEXEC));
}

// The mode is 0666 less what the process's umask takes away.
opened_file sys_create_new(const char* path) {
    return opened(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
}

int sys_read_link(const char* path, std::string& target) {
    char text[4096];
    ssize_t n = readlink(path, text, sizeof text);
    if (n < 0)
        return errno;
    // readlink cuts a long target without saying so, and a full buffer may be a cut one: 4095
    // bytes is the longest target returned. It adds no NUL either, hence the length given to
    // assign.
    if (static_cast<std::size_t>(n) == sizeof text)
        return ENAMETOOLONG;
    target.assign(text, static_cast<std::size_t>(n));
    return 0;
}

// A count of 0 without an error is the end of the file, where `length` is not 0; a count below
// `length` is no error.
moved_bytes sys_read_some(int fd, void* buffer, std::size_t length) {
    return moved(read(fd, buffer, length));
}

// pread leaves the descriptor's position alone, and fails on what can't seek, such as a pipe.
moved_bytes sys_read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
    return moved(pread(fd, buffer, length, static_cast<off_t>(offset)));
}

moved_bytes sys_write(int fd, const void* data, std::size_t length) {
    return moved(write(fd, data, length));
}

moved_bytes sys_write_at(int fd, std::uint64_t offset, const void* data, std::size_t length) {
    return moved(pwrite(fd, data, length, static_cast<off_t>(offset)));
}

int sys_close_file(int fd) {
    return error_of(close(fd));
}

int sys_remove_file(const char* path) {
    return error_of(unlink(path));
}

// Follows links, so it describes the file a link leads to; `status` is untouched on failure.
int sys_status_by_path(const char* path, file_status& status) {
    struct stat from;
    if (stat(path, &from) != 0)
        return errno;
    status_from(from, status);
    return 0;
}

int sys_status_of(int fd, file_status& status) {
    struct stat from;
    if (fstat(fd, &from) != 0)
        return errno;
    status_from(from, status);
    return 0;
}

// Leaves the descriptor's position at the end: a caller that reads or writes on from a position
// must set it again.
int sys_seek_length(int fd, std::uint64_t& length) {
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0)
        return errno;
    length = static_cast<std::uint64_t>(end);
    return 0;
}

int sys_cut_file(int fd, std::uint64_t length) {
    return error_of(ftruncate(fd, static_cast<off_t>(length)));
}

temporary_file sys_open_temporary(const char* folder, const char* name_start) {
    temporary_file made;
#ifdef O_TMPFILE
    // Linux makes it with no name at all, where the file system can.
    made.fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    made.error = made.fd < 0 ? errno : 0;
    // Only the errors that a system or file system without O_TMPFILE gives lead on to a named
    // file; others, such as a full disk or a folder that can't be written, are returned as they
    // are.
    if (made.fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return made;
#endif
    std::string name = std::string(folder) + "/" + name_start + "-XXXXXX";
    // mkostemp writes the name it chose over the X's, so `name` is the real one for the unlink
    // below.
    made.fd = mkostemp(name.data(), O_CLOEXEC);
    made.error = made.fd < 0 ? errno : 0;
    // The file lives on without its name until the descriptor is closed. A failed unlink leaves
    // `error` at 0, as the file can still be used.
    if (made.fd >= 0 && unlink(name.c_str()) != 0) {
        made.left_behind = name;
        made.left_error = errno;
    }
    return made;
}

std::string sys_temporary_folder() {
    const char* folder = std::getenv(TEMPORARY_FOLDER_VARIABLE);
    // A variable set to nothing counts as not set.
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

int sys_make_folder(const char* path) {
    return error_of(mkdir(path, 0777));
}

// O_NOFOLLOW concerns the last part of `path` alone; links in the parts before it are followed.
opened_file sys_open_folder(const char* path) {
    return folder_opened(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

int sys_folder_is_empty(int folder, bool& empty) {
    // closedir closes the descriptor it reads through: a second one.
    int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        // Kept before close can change it. The descriptor is closed here because only a successful
        // fdopendir takes it over.
        int error = errno;
        (void)close(fd); // a folder, only read
        return error;
    }
    empty = true;
    // readdir returns null at the end and on an error alike, and only errno tells them apart.
    // After an error `empty` may still be true, so the result must be checked first.
    errno = 0;
    while (const dirent* item = readdir(listing)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    int error = errno;
    (void)closedir(listing); // a folder, only read
    return error;
}

int sys_make_folder_at(int folder, const char* name) {
    return error_of(mkdirat(folder, name, 0777));
}

opened_file sys_open_folder_at(int folder, const char* name) {
    return folder_opened(openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

opened_file sys_create_new_at(int folder, const char* name) {
    return opened(openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

opened_file sys_open_input_at(int folder, const char* name) {
    return opened(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

#ifdef O_TMPFILE
namespace {

// Without O_EXCL, which would forbid giving the file a name later.
constexpr int UNNAMED_FLAGS = O_TMPFILE | O_RDWR | O_CLOEXEC;

// Gives the same EOPNOTSUPP as the versions below for systems without O_TMPFILE, so callers have
// one error to test for.
opened_file unnamed(int fd) {
    opened_file made = opened(fd);
    // Older kernels and some file systems say so in these words.
    if (made.error == EISDIR || made.error == EINVAL)
        made.error = EOPNOTSUPP;
    return made;
}

} // namespace

opened_file sys_open_unnamed(const char* folder) {
    // 0666 less the umask, as for a file made with a name, since this one may get a name and stay;
    // sys_open_temporary uses 0600.
    return unnamed(open(folder, UNNAMED_FLAGS, 0666));
}

opened_file sys_open_unnamed_at(int folder) {
    return unnamed(openat(folder, ".", UNNAMED_FLAGS, 0666));
}
#else
opened_file sys_open_unnamed(const char*) {
    return {-1, EOPNOTSUPP};
}

opened_file sys_open_unnamed_at(int) {
    return {-1, EOPNOTSUPP};
}
#endif

int sys_link_unnamed(int fd, int folder, const char* name) {
#ifdef O_TMPFILE
    // Through /proc for anyone; AT_EMPTY_PATH needs a privilege, or /proc
    // may not be there.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // The entry in /proc is itself a link; AT_SYMLINK_FOLLOW makes the new name lead to the open
    // file and not to that entry.
    if (linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    // ENOENT may mean that /proc is missing, so the other way is tried; EEXIST, EXDEV and the rest
    // are final.
    if (errno != ENOENT)
        return errno;
    // With AT_EMPTY_PATH the empty name stands for `fd` itself.
    return error_of(linkat(fd, "", folder, name, AT_EMPTY_PATH));
#else
    (void)fd;
    (void)folder;
    (void)name;
    return EOPNOTSUPP;
#endif
}

int sys_rename_at(int folder, const char* from, const char* to) {
    return error_of(renameat(folder, from, folder, to));
}

// With no flags unlinkat removes no folder.
int sys_remove_at(int folder, const char* name) {
    return error_of(unlinkat(folder, name, 0));
}

// Adds to `names` without clearing it; after an error partway, the names read so far stay in it.
int sys_list_folder(const char* path, std::vector<std::string>& names) {
    DIR* listing = opendir(path);
    if (listing == nullptr)
        return errno;
    errno = 0;
    while (const dirent* item = readdir(listing)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int error = errno;
    (void)closedir(listing); // a folder, only read
    return error;
}

int sys_kind_at(int folder, const char* name, name_kind& kind) {
    struct stat st;
    // Set before the call, so that a missing name returns 0 with `none`; after any other error it
    // is `none` too, and only the result tells the difference.
    kind = name_kind::none;
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    // `other` takes what is left: devices, FIFOs and sockets.
    kind = S_ISLNK(st.st_mode)   ? name_kind::link
           : S_ISDIR(st.st_mode) ? name_kind::folder
           : S_ISREG(st.st_mode) ? name_kind::file
                                 : name_kind::other;
    return 0;
}
