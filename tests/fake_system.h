// A fake of the system's calls (system.h) and of the kernel copy, for
// tests of the writer and the reader in this process: files and folders
// live in memory, and each file can be made to fail, to move fewer bytes
// than asked, to be interrupted or rewritten, on demand and always at the
// same byte; the disk can fill, and the process can stop as a kill would
// stop it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake {

// What can go wrong with one file. Offsets count from the file's start.
struct faults {
    std::size_t most_per_write = SIZE_MAX; // a longer write moves only this many bytes
    std::size_t most_per_read = SIZE_MAX;
    bool interrupted = false; // every call fails with EINTR before it succeeds
    int read_error = 0;       // a read that reaches `read_error_at` fails so
    std::uint64_t read_error_at = 0;
    int write_error = 0; // a write that reaches `write_error_at` fails so
    std::uint64_t write_error_at = 0;
    std::uint64_t write_error_end = UINT64_MAX; // and one wholly from here on does not
    bool write_error_once = false;              // the first write that fails is the only one
    std::string grows_at_first_read;            // appended to the file as its first read starts
    int close_error = 0;                        // close fails so, after closing
    int status_error = 0;                       // asked for its status by descriptor, fails so
    // After the first read that starts at `rewrite_at`, the file holds
    // `rewritten` instead, with a new change time, as a rewrite in place
    // would leave it; empty `rewritten`, no rewrite.
    std::uint64_t rewrite_at = 0;
    std::string rewritten;
};

// How the kernel copy behaves; by default it is not there at all.
struct kernel {
    bool available = false;
    std::uint64_t most = UINT64_MAX; // bytes it moves before it refuses the pair
    int read_error = 0;              // it fails so, after `most` bytes, blaming the input
    int write_error = 0;             // or the output
    // Called before any byte moves, with the input's path: it may change it.
    std::function<void(const std::string&)> meanwhile;
};

// Forgets every file, folder, fault and descriptor, and gives the disk all
// the room it wants.
void reset();
// A regular file holding `bytes`; a new one each time, with a new change time.
void put(const std::string& path, const std::string& bytes);
// A pipe's end that reads `bytes` once, front to back, and can't be sized.
void put_stream(const std::string& path, const std::string& bytes);
// A folder (its parents need not exist); "" is the working folder.
void put_folder(const std::string& path);
bool folder_exists(const std::string& path);
// The files and folders below `path`, each by its path (a folder's with a
// '/' at its end), with what each file holds.
std::map<std::string, std::string> tree(const std::string& path);
// From now on the disk holds this many more bytes of file data at most: a
// write past that moves what fits and then fails with ENOSPC.
void set_space(std::uint64_t bytes);
// Once the file `path` is created for the `nth` time (1 for the first), the
// process calls `last_words` and ends at once, as a kill would end it:
// nothing else runs, no handler either.
void stop_after_creating(const std::string& path, unsigned nth, std::function<void()> last_words);
// The file `path` is removed right after the first look at what it is, as
// another program could remove it then.
void remove_once_looked_at(const std::string& path);
// The next temporary file is left behind under a name that can't be
// removed, for this reason.
void leave_temporary_behind(int error);
void set_faults(const std::string& path, const faults& f);
void set_kernel(const kernel& k);
// The faults that every file created from now on starts with.
void set_faults_of_new_files(const faults& f);
bool exists(const std::string& path);
std::string contents(const std::string& path);
// A second name for the file at `existing`, as a hard link gives it.
void link(const std::string& existing, const std::string& path);
// Marks the file changed, as a rewrite of the same bytes would.
void touch(const std::string& path);
// Descriptors still open: a test can check nothing was left behind.
std::size_t open_descriptors();

// The length of each read at an offset of the file `path`, in turn, since
// the last reset.
std::vector<std::size_t> reads_of(const std::string& path);

// For death tests: when the process ends, after every handler registered
// later (the writer's own among them), the fake file `path` is written to
// the real file `to`, for the parent to read.
void save_at_exit(const std::string& path, const std::string& to);

} // namespace fake
