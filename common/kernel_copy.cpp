// The kernel copy where the system has splice or copy_file_range; each
// call is used only where CMake found it.
#include "common/kernel_copy.h"

#include "common/file.h"
#include "common/posix.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(ORV_HAVE_FALLOCATE) || defined(ORV_HAVE_SPLICE)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace {

#if defined(ORV_HAVE_FALLOCATE) || defined(ORV_HAVE_SPLICE)
bool on_ext4(int fd) {
    struct statfs system;
    return fstatfs(fd, &system) == 0 && system.f_type == EXT4_SUPER_MAGIC;
}
#endif

#ifdef ORV_HAVE_SPLICE
// Anything splice can't do for a kind of file it refuses with one of these
// before a byte has moved.
bool is_refusal(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}

// A 1 MiB pipe moves pages faster on ext4 than the small one that
// copy_file_range uses inside the kernel (bench/README.md).
constexpr int SPLICE_PIPE_SIZE = 1 << 20;

struct splice_pipe {
    bool tried = false;
    int read_end = -1;
    int write_end = -1;
};
// One for the process, made at the first copy and kept: making one for
// each copy would cost two calls and a 1 MiB buffer a file.
splice_pipe the_pipe;

// Made on first use; false, for good, where it can't be made at full size.
bool open_pipe() {
    if (!the_pipe.tried) {
        the_pipe.tried = true;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return false;
        if (fcntl(ends[1], F_SETPIPE_SZ, SPLICE_PIPE_SIZE) < SPLICE_PIPE_SIZE) {
            (void)close(ends[0]);
            (void)close(ends[1]);
            return false;
        }
        the_pipe.read_end = ends[0];
        the_pipe.write_end = ends[1];
    }
    return the_pipe.read_end >= 0;
}

// Takes `count` bytes out of the pipe by read and write, for an output that
// refuses splice; true when they all reached it.
bool write_from_pipe(int out, std::size_t count, kernel_copy& copy) {
    std::array<unsigned char, 64 * 1024> buffer;
    while (count > 0) {
        moved_bytes n = again_if_interrupted([&] {
            return moved(read(the_pipe.read_end, buffer.data(), std::min(count, buffer.size())));
        });
        moved_bytes written =
            n.count > 0 ? write_all(out, buffer.data(), n.count) : moved_bytes{0, EIO};
        copy.moved += written.count;
        if (written.error != 0) {
            copy.write_error = written.error;
            return false;
        }
        count -= written.count;
    }
    return true;
}

// What is left in the pipe after a failure must never reach a later output.
// The next copy makes a new pipe.
void discard_pipe() {
    // A pipe: nothing rides on its close.
    (void)close(the_pipe.read_end);
    (void)close(the_pipe.write_end);
    the_pipe = {};
}

// Moves `count` bytes from the pipe to `out`; false, with the error set, if
// they can't all go.
bool splice_out(int out, std::size_t count, kernel_copy& copy) {
    while (count > 0) {
        moved_bytes n = again_if_interrupted(
            [&] { return moved(splice(the_pipe.read_end, nullptr, out, nullptr, count, 0)); });
        if (n.error != 0 && is_refusal(n.error) && write_from_pipe(out, count, copy))
            return true;
        if (n.count == 0) {
            if (copy.write_error == 0)
                copy.write_error = n.error == 0 ? EIO : n.error;
            discard_pipe();
            return false;
        }
        copy.moved += n.count;
        count -= n.count;
    }
    return true;
}

// False where splice refused the input before anything moved. The input is
// read from `in_offset` where that is given, else from its position.
bool splice_through_pipe(int in, loff_t* in_offset, int out, std::uint64_t size,
                         kernel_copy& copy) {
    while (copy.moved < size) {
        auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - copy.moved, SPLICE_PIPE_SIZE));
        moved_bytes n = again_if_interrupted(
            [&] { return moved(splice(in, in_offset, the_pipe.write_end, nullptr, want, 0)); });
        if (n.error != 0 && is_refusal(n.error) && copy.moved == 0)
            return false;
        if (n.error != 0)
            copy.read_error = n.error;
        if (n.count == 0 || !splice_out(out, n.count, copy))
            return true;
    }
    return true;
}
#endif

#ifdef ORV_HAVE_SPLICE
// On ext4 the 1 MiB pipe beats copy_file_range; on tmpfs they are even
// (bench/README.md, unpack-A). Elsewhere copy_file_range may share extents
// instead of copying.
bool splices_faster(int out) {
    return on_ext4(out);
}
#endif

#ifdef ORV_HAVE_FALLOCATE
// ext4 reserves space for delayed allocation page by page as a copy goes;
// reserving ahead in one call first makes large copies faster there
// (bench/README.md, A and D). But the call allocates at once what writeback would
// allocate later, which a small image pays for in full (C), and on tmpfs it
// cost time: so only ext4 reserves, only past the image's first few
// megabytes, and a few megabytes at a time.
constexpr std::uint64_t RESERVE_AFTER = std::uint64_t{4} << 20;
constexpr std::uint64_t RESERVE_AHEAD = std::uint64_t{8} << 20;

struct reservation {
    int out = -1;          // the output that reserves, if any
    std::uint64_t end = 0; // reserved up to here
    bool past_end = false; // some of it may lie past the output's end
};
// The one output a copy reserves for, between start_output and
// release_reservation, as the calls name outputs by their descriptors.
reservation the_reservation;

// Reserves what a copy of `size` bytes into the output needs, and more.
void reserve_for(int out, std::uint64_t size) {
    reservation& r = the_reservation;
    off_t at = out == r.out ? lseek(out, 0, SEEK_CUR) : -1;
    if (at < 0 || static_cast<std::uint64_t>(at) + size <= std::max(r.end, RESERVE_AFTER))
        return;
    const auto from = std::max(static_cast<std::uint64_t>(at), r.end);
    const auto to = std::max(static_cast<std::uint64_t>(at) + size,
                             static_cast<std::uint64_t>(at) + RESERVE_AHEAD);
    // The size the writer sees stays as it is; a refusal costs nothing.
    if (fallocate(out, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                  static_cast<off_t>(to - from)) == 0) {
        r.end = to;
        r.past_end = true;
    }
}
#endif

} // namespace

void start_output([[maybe_unused]] int out) {
#ifdef ORV_HAVE_FALLOCATE
    the_reservation = {};
    if (on_ext4(out))
        the_reservation.out = out;
#endif
}

void release_reservation([[maybe_unused]] int out) {
#ifdef ORV_HAVE_FALLOCATE
    reservation& r = the_reservation;
    struct stat status;
    // Cutting a file to its own size drops the blocks reserved past it. A
    // failure here costs only unused space, never a byte of the image.
    if (out == r.out && r.past_end && fstat(out, &status) == 0)
        cut_file(out, static_cast<std::uint64_t>(status.st_size));
    r = {};
#endif
}

bool kernel_copy_available() {
#if defined(ORV_HAVE_SPLICE) || defined(ORV_HAVE_COPY_FILE_RANGE)
    return true;
#else
    return false;
#endif
}

namespace {

// copy_file_range from `from` where that is given, else from the input's
// position; nothing moved where the system refuses the pair of files
// (across file systems, most often) or has no such call.
void copy_file_ranges([[maybe_unused]] int in, [[maybe_unused]] loff_t* from,
                      [[maybe_unused]] int out, [[maybe_unused]] std::uint64_t size,
                      [[maybe_unused]] kernel_copy& copy) {
#ifdef ORV_HAVE_COPY_FILE_RANGE
    while (copy.moved < size) {
        moved_bytes n = again_if_interrupted([&] {
            return moved(copy_file_range(in, from, out, nullptr,
                                         static_cast<std::size_t>(size - copy.moved), 0));
        });
        if (n.count == 0)
            break;
        copy.moved += n.count;
    }
#endif
}

void copy_range_from(int in, std::uint64_t offset, int out, std::uint64_t size, kernel_copy& copy) {
    auto at = static_cast<loff_t>(offset);
    copy_file_ranges(in, &at, out, size, copy);
}

} // namespace

kernel_copy copy_by_range(int in, int out, std::uint64_t size) {
    kernel_copy copy;
    copy_file_ranges(in, nullptr, out, size, copy);
    return copy;
}

kernel_copy copy_range_at(int in, std::uint64_t offset, int out, std::uint64_t size) {
    kernel_copy copy;
#ifdef ORV_HAVE_SPLICE
    const bool splice_first = splices_faster(out);
    if (!splice_first)
        copy_range_from(in, offset, out, size, copy);
    if (copy.moved == 0 && open_pipe()) {
#ifdef ORV_HAVE_FALLOCATE
        if (splice_first)
            reserve_for(out, size);
#endif
        auto from = static_cast<loff_t>(offset);
        if (splice_through_pipe(in, &from, out, size, copy) || !splice_first)
            return copy;
    }
    if (splice_first)
        copy_range_from(in, offset, out, size, copy);
#else
    copy_range_from(in, offset, out, size, copy);
#endif
    return copy;
}

kernel_copy copy_in_kernel([[maybe_unused]] int in, [[maybe_unused]] int out,
                           [[maybe_unused]] std::uint64_t size) {
    kernel_copy copy;
#ifdef ORV_HAVE_FALLOCATE
    reserve_for(out, size);
#endif
#ifdef ORV_HAVE_SPLICE
    if (open_pipe() && splice_through_pipe(in, nullptr, out, size, copy))
        return copy;
#endif
    return copy_by_range(in, out, size);
}
