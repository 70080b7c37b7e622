// The calls each system provides, one system call each: system_posix.cpp
// for Linux, macOS and the BSDs, system_win32.cpp for Windows, and a fake
// for the tests. Every error comes back as the system's error number; an
// interrupted call comes back as EINTR, for the file layer to make again.
// Nothing here reports or ends anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What tells two names of one file apart from two files: on POSIX the
// device and inode, on Windows the volume serial number and file index.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
};

struct file_status {
    std::uint64_t size = 0;
    bool regular = false;
    bool directory = false;
    bool character_device = false;
    bool block_device = false;
    file_identity identity;
    // When the file's contents or size last changed, in nanoseconds (seconds
    // where the system keeps no finer time): a file cut and regrown while
    // the kernel copied it has the same size but not the same change time.
    std::int64_t change_time = 0;
};

// The standard streams' descriptors, on every system.
constexpr int STDIN_FD = 0;
constexpr int STDOUT_FD = 1;
constexpr int STDERR_FD = 2;

// A descriptor, or the error that kept the file from being opened.
struct opened_file {
    int fd = -1;
    int error = 0;
};

// How many bytes a read or write moved, and the error that stopped it.
struct moved_bytes {
    std::size_t count = 0;
    int error = 0;
};

// The command line as UTF-8, whatever the system's own encoding of it.
char** utf8_arguments(int argc, char** argv);

// Fills whatever of descriptors 0, 1 and 2 is closed with a descriptor that
// can't be written through, so that no file opened later takes one of them
// and receives what is meant for a standard stream; a write to such a
// stream then fails. False where that can't be done: the caller must then
// open nothing.
bool reserve_standard_descriptors();

// How long a command line that this process starts may be, in bytes: all
// arguments together (each with its NUL and its pointer), with the
// environment as it is now.
struct argument_limits {
    std::uint64_t total = 0;
};
argument_limits sys_argument_limits_now();
// How many descriptors this process may have open at once.
std::uint64_t sys_open_files_limit();

bool sys_is_terminal(int fd);

// A name (UTF-8) in upper case, as a file system that folds case compares
// names: by the system's own table on Windows, ASCII letters elsewhere.
std::string sys_upper_case_name(const std::string& name);

opened_file sys_open_input(const char* path);
// The same, without waiting for a writer where `path` is a FIFO.
opened_file sys_open_input_without_waiting(const char* path);
// For writing, never creating or truncating.
opened_file sys_open_existing(const char* path);
// Creates a new file, exclusively: fails on any name that exists, a link
// among them.
opened_file sys_create_new(const char* path);
// The text of a symbolic link; an error for anything else.
int sys_read_link(const char* path, std::string& target);

moved_bytes sys_read_some(int fd, void* buffer, std::size_t length);
moved_bytes sys_read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length);
moved_bytes sys_write(int fd, const void* data, std::size_t length);
// Writes at `offset`, leaving the descriptor's position where it was.
moved_bytes sys_write_at(int fd, std::uint64_t offset, const void* data, std::size_t length);

// Not made again after EINTR: the descriptor may be gone already.
int sys_close_file(int fd);
int sys_remove_file(const char* path);
int sys_status_by_path(const char* path, file_status& status);
int sys_status_of(int fd, file_status& status);
// The length found by seeking to the end, which also sizes block devices.
int sys_seek_length(int fd, std::uint64_t& length);
// Cuts or extends a file to `length` bytes.
int sys_cut_file(int fd, std::uint64_t length);

// A new file in `folder`, open for reading and writing, that nothing else
// can reach and that nothing is left of once it is closed or the process
// ends, however: on POSIX no name leads to it (made without one, or its
// name removed at once), on Windows it is removed when it is closed. Where
// its name could not be removed, the file is open all the same, and
// `left_behind` names it, `left_error` says why.
struct temporary_file {
    int fd = -1;
    int error = 0;
    std::string left_behind;
    int left_error = 0;
};
// Its name, where it has one for a moment, starts with `name_start`.
temporary_file sys_open_temporary(const char* folder, const char* name_start);
// Where temporary files go: TMPDIR, else /tmp; on Windows the system's,
// from TMP first.
std::string sys_temporary_folder();
#ifdef _WIN32
constexpr const char* TEMPORARY_FOLDER_VARIABLE = "TMP";
#else
constexpr const char* TEMPORARY_FOLDER_VARIABLE = "TMPDIR";
#endif

// Folders, for unpacking an image. What is made in a folder is named
// relative to the folder's descriptor, never through a link, so that a
// folder renamed or replaced by a link meanwhile can't send a file outside.
int sys_make_folder(const char* path);
// ELOOP where `path` is a link, ENOTDIR where it is no folder.
opened_file sys_open_folder(const char* path);
int sys_folder_is_empty(int folder, bool& empty);
int sys_make_folder_at(int folder, const char* name);
opened_file sys_open_folder_at(int folder, const char* name);
// Creates a new file exclusively: fails on any name that exists, a link
// among them.
opened_file sys_create_new_at(int folder, const char* name);
// Opens the file `name` in the folder for reading, never through a link
// (ELOOP where it is one).
opened_file sys_open_input_at(int folder, const char* name);
// A new file with no name, open for reading and writing, in `folder`'s file
// system (Linux's O_TMPFILE): nothing is left of it unless it is given a
// name with sys_link_unnamed. EOPNOTSUPP where the system or the file
// system has none.
opened_file sys_open_unnamed(const char* folder);
// The same in the folder held open.
opened_file sys_open_unnamed_at(int folder);
// Gives such a file the name `name` in the folder; EEXIST where the name is
// taken, EXDEV where the folder is on another file system.
int sys_link_unnamed(int fd, int folder, const char* name);
// Gives the file `from` in the folder the name `to` there, in one step,
// replacing what `to` names (a link itself, never what it points to).
int sys_rename_at(int folder, const char* from, const char* to);
// Removes the file `name` from the folder (a link itself, if it is one).
int sys_remove_at(int folder, const char* name);
// What `name` in the folder is, a link taken as itself; `none` with no error
// where nothing has that name.
enum class name_kind { none, file, folder, link, other };
int sys_kind_at(int folder, const char* name, name_kind& kind);
// The names in the folder at `path` ("." and ".." aside), links followed to
// it, in no order.
int sys_list_folder(const char* path, std::vector<std::string>& names);
