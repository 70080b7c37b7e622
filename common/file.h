// The file layer the tools use, the same on every system, over the calls of
// system.h: where it adds something (a call made again after EINTR, a loop
// to the last byte, a result of its own), it has the call's name without
// sys_; elsewhere the tools make the system call itself. Nothing here
// reports or ends anything: every error comes back
// as the system's error number, and the caller decides whose path to blame.
#pragma once

#include "common/system.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

// The error a call's result carries: an error number, an opened_file or a
// moved_bytes.
inline int error_of(int error) {
    return error;
}
inline int error_of(const opened_file& file) {
    return file.error;
}
inline int error_of(const moved_bytes& moved) {
    return moved.error;
}
inline int error_of(const temporary_file& file) {
    return file.error;
}

// A call that a signal interrupted is simply made again.
template <typename system_call> auto again_if_interrupted(system_call call) {
    for (;;) {
        auto result = call();
        if (error_of(result) != EINTR)
            return result;
    }
}

// Whether the two are known to be one file. An identity the system could
// not give (all zero) is never the same as anything.
bool same_file(const file_identity& a, const file_identity& b);

opened_file open_input(const char* path);
opened_file open_input_without_waiting(const char* path);
// Opens for writing, creating the file if there is none, but never
// truncating it. `created` is left empty for a file that was there, else it
// is the path of the file this call made: the one that a dangling link
// names when `path` is such a link.
opened_file open_output(const char* path, std::string& created);
// Cuts or extends a file to `length` bytes.
int cut_file(int fd, std::uint64_t length);

// One read: a count of 0 with no error is the end of the file.
moved_bytes read_some(int fd, void* buffer, std::size_t length);
// Reads at `offset` until `length` bytes or the end of the file.
moved_bytes read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length);
// Writes every byte; a shorter count comes with its error (EIO for a write
// that moved nothing and gave no reason).
moved_bytes write_all(int fd, const void* data, std::size_t length);
// Writes every byte at `offset`, leaving the descriptor's position alone.
moved_bytes write_all_at(int fd, std::uint64_t offset, const void* data, std::size_t length);

// A temporary file that nothing is left of: see system.h.
temporary_file open_temporary(const char* folder, const char* name_start);

// Folders and the files made in them, for unpacking: see system.h.
int make_folder(const char* path);
opened_file open_folder(const char* path);
int folder_is_empty(int folder, bool& empty);
int make_folder_at(int folder, const char* name);
opened_file open_folder_at(int folder, const char* name);
opened_file create_new_at(int folder, const char* name);
opened_file open_input_at(int folder, const char* name);
opened_file open_unnamed(const char* folder);
opened_file open_unnamed_at(int folder);
int kind_at(int folder, const char* name, name_kind& kind);
