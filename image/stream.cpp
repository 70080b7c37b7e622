// Reading a piped image into the spool, with the walk that keeps large
// entries' data apart (stream.h).
#include "image/stream.h"

#include "common/file.h"
#include "image/image.h"
#include "image/search.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

namespace {

constexpr std::size_t STREAM_BUFFER_SIZE = 256 * 1024;
// The spool's first bytes are asked where the first header is each time
// they grow by this much or a quarter, whichever is more, up to the header
// an early walk needs; after this many asks, the image is kept whole.
constexpr std::uint64_t EARLY_STEP = 256;
constexpr unsigned MAX_EARLY_ASKS = 128;

using stream_buffer = std::array<unsigned char, STREAM_BUFFER_SIZE>;

// What a copy works with, made once for it: too large for a stack.
struct copy_room {
    stream_buffer buffer; // the stream, as read
    stream_buffer piece;  // data copied from one file to another
    image_reader early;   // the spool's first bytes, asked where the first header is
};

// The stream, read into `room.buffer`; `at` is the image offset of its
// next byte not yet passed on, which is where the spool has got to.
struct stream_copy {
    int in;
    int spool;
    stream_failure& failure;
    copy_room& room;
    std::uint64_t at = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool ended = false;
};

// False at the end of the stream, or where a read fails.
bool refill(stream_copy& s) {
    if (s.begin < s.end)
        return true;
    if (s.ended)
        return false;
    moved_bytes n = read_some(s.in, s.room.buffer.data(), s.room.buffer.size());
    s.failure.stream_error = n.error;
    s.begin = 0;
    s.end = n.count;
    s.ended = n.count == 0 || n.error != 0;
    return !s.ended;
}

// Passes up to `length` bytes of the stream to `out` at `out_at`, a copy
// into `copy` where it is not null; returns how many. Bytes a write
// refused stay in the buffer, and the write's error in `write_error`.
std::uint64_t pass(stream_copy& s, std::uint64_t length, int out, std::uint64_t out_at,
                   int& write_error, unsigned char* copy = nullptr) {
    std::uint64_t done = 0;
    while (done < length && refill(s)) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(s.end - s.begin, length - done));
        moved_bytes put = write_all_at(out, out_at + done, s.room.buffer.data() + s.begin, n);
        if (copy != nullptr)
            std::copy_n(s.room.buffer.data() + s.begin, put.count, copy + done);
        s.begin += put.count;
        s.at += put.count;
        done += put.count;
        if (put.error != 0) {
            write_error = put.error;
            return done;
        }
    }
    return done;
}

// The spool up to `offset`; false where the stream ends first or a call
// fails.
bool spool_to(stream_copy& s, std::uint64_t offset, unsigned char* copy = nullptr) {
    if (offset <= s.at)
        return true;
    const std::uint64_t length = offset - s.at;
    return pass(s, length, s.spool, s.at, s.failure.spool_error, copy) == length;
}

// The header at `offset`, which may lie partly in the spool already.
bool read_header(stream_copy& s, std::uint64_t offset, unsigned char* header) {
    if (!spool_to(s, offset))
        return false;
    const std::uint64_t spooled = std::min<std::uint64_t>(s.at - offset, ENTRY_HEADER_SIZE);
    const moved_bytes back = read_at(s.spool, offset, header, static_cast<std::size_t>(spooled));
    if (back.error != 0 || back.count != spooled) {
        s.failure.spool_error = back.error != 0 ? back.error : EIO;
        return false;
    }
    return spool_to(s, offset + ENTRY_HEADER_SIZE, header + spooled);
}

enum class walk_end { sound, broken, failed };

walk_end broken_or_failed(const stream_copy& s) {
    return s.failure.stream_error != 0 || s.failure.spool_error != 0 ? walk_end::failed
                                                                     : walk_end::broken;
}

// Copies `length` bytes from `in` at `in_at` to `out` at `out_at`; false
// with the error of the side that failed (EIO for a read that came up
// short).
struct copy_fault {
    int read_error = 0;
    int write_error = 0;
};
bool copy_between(int in, std::uint64_t in_at, int out, std::uint64_t out_at, std::uint64_t length,
                  stream_buffer& piece, copy_fault& fault) {
    for (std::uint64_t moved = 0; moved < length;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - moved));
        const moved_bytes got = read_at(in, in_at + moved, piece.data(), n);
        fault.read_error = got.error != 0 ? got.error : got.count < n ? EIO : 0;
        if (fault.read_error == 0)
            fault.write_error = write_all_at(out, out_at + moved, piece.data(), n).error;
        if (fault.read_error != 0 || fault.write_error != 0)
            return false;
        moved += n;
    }
    return true;
}

// One entry's data into a file of its own; false where the stream ends
// first, a call fails, or the file can't take it all.
bool keep_apart(stream_copy& s, std::uint64_t data, std::uint32_t size, int fd,
                spooled_stream& into) {
    into.apart.push_back({data, 0, fd});
    // What the spool holds of it already, read while the first header was
    // being settled; where the file can't take that, the spool still has it.
    const std::uint64_t early = s.at - data;
    copy_fault fault;
    if (!copy_between(s.spool, data, fd, 0, early, s.room.piece, fault)) {
        s.failure.spool_error = fault.read_error;
        return false;
    }
    int write_error = 0;
    const std::uint64_t moved = early + pass(s, size - early, fd, early, write_error);
    into.apart.back().size = static_cast<std::uint32_t>(moved);
    return moved == size;
}

// Follows the walk from the header at `at` to the end record that ends the
// stream, keeping data apart on the way.
walk_end follow_walk(stream_copy& s, std::uint64_t at, const apart_maker& make_apart,
                     spooled_stream& into) {
    for (;;) {
        unsigned char header[ENTRY_HEADER_SIZE];
        if (!read_header(s, at, header))
            return broken_or_failed(s);
        const header_read fields = read_header_fields(header);
        const std::uint32_t magic = fields.magic;
        if (magic == END_MAGIC && !refill(s))
            return s.failure.stream_error != 0 ? walk_end::failed : walk_end::sound;
        if (magic != ENTRY_MAGIC)
            return broken_or_failed(s);
        const std::uint32_t size = fields.size;
        const std::uint64_t data = at + ENTRY_HEADER_SIZE;
        if (s.at < data + size && into.apart.size() < MAX_KEPT_APART) {
            const int fd = make_apart(size);
            if (fd >= 0 && !keep_apart(s, data, size, fd, into))
                return broken_or_failed(s);
        }
        at += entry_length(size);
    }
}

// Reads on until the spool's first bytes settle the first header; false
// where they never do before the stream ends, or too crowded to tell.
bool settle_start(stream_copy& s, stream_start& start) {
    std::uint64_t goal = EARLY_STEP;
    for (unsigned asked = 0; asked < MAX_EARLY_ASKS; ++asked) {
        if (!spool_to(s, goal))
            return false;
        switch (start_of_stream(s.room.early, s.spool, s.at, start)) {
        case early_start::found:
            return true;
        case early_start::never:
            return false;
        case early_start::more:
            goal = start.needed != 0 ? start.needed : s.at + std::max(EARLY_STEP, s.at / 4);
            break;
        }
    }
    return false;
}

} // namespace

bool put_back(int spool, spooled_stream& spooled, stream_failure& failure) {
    // Left unfilled, as make_unique would zero it: only what is read is used.
    const std::unique_ptr<stream_buffer> piece(new stream_buffer);
    bool done = true;
    for (const kept_apart& data : spooled.apart) {
        copy_fault fault;
        if (done && !copy_between(data.fd, 0, spool, data.offset, data.size, *piece, fault)) {
            failure.spool_error = fault.read_error != 0 ? fault.read_error : fault.write_error;
            done = false;
        }
        // Read back whole, or given up on: nothing rides on the close.
        (void)sys_close_file(data.fd);
    }
    spooled.apart.clear();
    return done;
}

bool spool_stream(int in, int spool, const apart_maker& make_apart, spooled_stream& into,
                  stream_failure& failure) {
    const std::unique_ptr<copy_room> room(new copy_room);
    stream_copy s{in, spool, failure, *room};
    failure = {};
    into = {};
    stream_start start;
    if (make_apart && settle_start(s, start)) {
        into.first = start.first;
        switch (follow_walk(s, start.past_leading, make_apart, into)) {
        case walk_end::sound:
            return true;
        case walk_end::failed:
            return false;
        case walk_end::broken:
            // Where a file kept apart could not take its data (a full
            // disk), the spool takes it instead, and a failure there is
            // the temporary folder's.
            failure = {};
            if (!put_back(spool, into, failure))
                return false;
            break;
        }
    }
    if (failure.stream_error != 0 || failure.spool_error != 0)
        return false;
    spool_to(s, UINT64_MAX);
    return failure.stream_error == 0 && failure.spool_error == 0;
}
