// Copies inside the kernel, where the system has a call for it: splice
// through a pipe on Linux, else copy_file_range (Linux, FreeBSD 13 and
// later). kernel_copy.cpp holds the calls, kernel_copy_none.cpp stands in
// where there are none, and the tests' fake of the system has a kernel of
// its own.
#pragma once

#include <cstdint>

// Whether copy_in_kernel can move anything on this system at all.
bool kernel_copy_available();

// From this size on a file moves inside the kernel, into an image and out
// of one: measured with bench/run on ext4 and tmpfs, files of 64 KiB to 1
// MiB went faster through the pipe than through the buffer, and smaller
// ones no faster; unpacking a few KiB, a copy inside the kernel costs more
// than one read of the image that serves many such files.
constexpr std::uint64_t KERNEL_COPY_MIN = std::uint64_t{64} << 10;

// How a copy inside the kernel ended. With neither error set, `moved` may
// fall short of the size asked for: the input ended early, or the kernel
// refused the pair of files. The caller's own loop then carries on from
// there and confirms an early end.
struct kernel_copy {
    std::uint64_t moved = 0; // bytes now in the output, in order
    int read_error = 0;      // of a failed read of the input
    int write_error = 0;     // of a failed write of the output
};

// Moves up to `size` bytes from `in`'s position to `out`'s. Splices them
// through one pipe that lives as long as the process where it can, else
// uses copy_file_range.
kernel_copy copy_in_kernel(int in, int out, std::uint64_t size);
// copy_in_kernel's second way alone: copy_file_range, or nothing where the
// system has no such call. Errors are left to the caller's loop, which
// tells the sides apart.
kernel_copy copy_by_range(int in, int out, std::uint64_t size);

// Copies up to `size` bytes from `offset` in `in` to `out`'s position, `in`'s
// own position left as it is: through the pipe where that measured faster
// (ext4), else with copy_file_range, which a file system that shares
// extents may share. Nothing where the system has neither call. As with
// copy_in_kernel, reservations on ext4 are made between start_output and
// release_reservation.
kernel_copy copy_range_at(int in, std::uint64_t offset, int out, std::uint64_t size);

// Before the first copy into `out`: where it pays, copies into it reserve
// its space ahead.
void start_output(int out);
// Gives back what copies reserved in `out` past its last byte, after the
// last copy into it; nothing where they reserved none.
void release_reservation(int out);
