// A fake of the system's calls (system.h) and of the kernel copy, for
// tests of the writer in this process: files live in memory, and each can
// be made to fail, to move fewer bytes than asked or to be interrupted, on
// demand and always at the same byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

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

// Forgets every file, fault and descriptor.
void reset();
// A regular file holding `bytes`; a new one each time, with a new change time.
void put(const std::string& path, const std::string& bytes);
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

// For death tests: when the process ends, after every handler registered
// later (the writer's own among them), the fake file `path` is written to
// the real file `to`, for the parent to read.
void save_at_exit(const std::string& path, const std::string& to);

} // namespace fake
