// The one place that calls the operating system's file interface. Nothing
// here reports or ends anything: a failure comes back as false or -1 with
// errno set, and the caller decides whose path to blame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What tells two names of one file apart from two files: on POSIX the
// device and inode, on Windows the volume serial number and file index.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
};

// An identity the system could not give (all zero) matches nothing.
inline bool operator==(const file_identity& a, const file_identity& b) {
    return (a.device != 0 || a.index != 0) && a.device == b.device && a.index == b.index;
}

struct file_status {
    std::uint64_t size = 0;
    bool regular = false;
    bool directory = false;
    bool character_device = false;
    file_identity identity;
    // When the file's contents or size last changed, in nanoseconds (seconds
    // where the system keeps no finer time): a file cut and regrown while
    // the kernel copied it has the same size but not the same change time.
    std::int64_t change_time = 0;
};

// The command line as UTF-8, whatever the system's own encoding of it.
char** utf8_arguments(int argc, char** argv);

// Fills whatever of descriptors 0, 1 and 2 is closed with a descriptor that
// can't be written through, so that no file opened later takes one of them
// and receives what is meant for a standard stream; a write to such a
// stream then fails. False where that can't be done: the caller must then
// open nothing.
bool reserve_standard_descriptors();

bool is_terminal(int fd);

int open_input(const char* path);
// Opens for writing, creating the file if there is none, but never
// truncating it. `created` is left empty for a file that was there, else it
// is the path of the file this call made: the one that a dangling link names
// when `path` is such a link.
int open_output(const char* path, std::string& created);
// What open_output is made of: an existing file opened for writing, and a
// new one created exclusively, which fails on any name that exists, a link
// among them.
int open_existing_output(const char* path);
int create_new_output(const char* path);
// The text of a symbolic link; false for anything else.
bool read_link(const char* path, std::string& target);
// Empties a regular file; anything else (a device, a FIFO) is left as it is.
bool truncate_if_regular(int fd);
bool remove_file(const char* path);
bool close_file(int fd);

// Bytes read, 0 at the end of the file, -1 on error.
std::int64_t read_some(int fd, void* buffer, std::size_t length);
// One read at `offset`, and one write: bytes moved, or -1 on error.
std::int64_t read_some_at(int fd, std::uint64_t offset, void* buffer, std::size_t length);
std::int64_t write_some(int fd, const void* data, std::size_t length);
// Reads at `offset` until `length` bytes or the end of the file: how many
// were read, or -1 on error.
std::int64_t read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length);
// Writes every byte; on failure `written` says how many got out, and a write
// that moves nothing sets EIO.
bool write_all(int fd, const void* data, std::size_t length, std::size_t& written);

bool status_by_path(const char* path, file_status& status);
bool status_of(int fd, file_status& status);
// The length found by seeking to the end, which also sizes block devices.
bool seek_length(int fd, std::uint64_t& length);

// Whether copy_in_kernel can move anything on this system at all.
bool kernel_copy_available();

// How a copy inside the kernel ended. With neither error set, `moved` may
// fall short of the size asked for: the input ended early, or the kernel
// refused the pair of files. The caller's own loop then carries on from
// there and confirms an early end.
struct kernel_copy {
    std::uint64_t moved = 0; // bytes now in the output, in order
    int read_error = 0;      // errno of a failed read of the input
    int write_error = 0;     // errno of a failed write of the output
};

// Moves up to `size` bytes from `in`'s position to `out`'s. Linux splices
// them through one pipe that lives as long as the process, else
// copy_file_range; elsewhere nothing moves.
kernel_copy copy_in_kernel(int in, int out, std::uint64_t size);
// copy_in_kernel's second way, taken where splice refuses the pair of files
// and on systems with copy_file_range but no splice; elsewhere it moves
// nothing. Errors are left to the caller's loop, which tells the sides apart.
kernel_copy copy_by_range(int in, int out, std::uint64_t size);

// For tests: called with the input between each splice into the pipe and
// the splice out of it, where a cut input loses bytes the pipe refers to.
extern void (*between_splices)(int in);
