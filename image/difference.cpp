/*
 * Compares two stretches window by window, fetching each piece from a reader's block or from a
 * file into the room's buffer. Failures travel in `stop`, not in the result: a compare that was
 * stopped returns the full length, just as equal stretches do. Callers must therefore pass a clear
 * `stop` and test it before they trust the result.
 */
#include "image/difference.h"

#include "common/file.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Up to `length` bytes at `at` in the stretch; fewer from a file that is
// shorter than it was, none where the stretch can't be read (`stop` set).
const unsigned char* piece_of(const byte_source& from, std::uint64_t at, std::size_t& length,
                              unsigned char* buffer, difference_stop& stop) {
    if (from.reader != nullptr) {
        // The bytes stay in the reader's block; `buffer` serves files alone.
        const unsigned char* held =
            held_in_block(*from.reader, from.offset + at, length, stop.fault);
        if (held == nullptr) {
            // Setting `image` is what makes `stop` true; `fault` alone does not.
            stop.image = from.reader;
            stop.path = from.path;
        }
        return held;
    }
    const moved_bytes got = read_at(from.fd, from.offset + at, buffer, length);
    if (got.error != 0) {
        stop.error = got.error;
        stop.path = from.path;
        return nullptr;
    }
    // The caller learns of a short read through `length`, which is no error.
    length = got.count;
    return buffer;
}

} // namespace

std::uint64_t first_difference_from(const byte_source& a, const unsigned char* bytes,
                                    std::size_t length, difference_room& room,
                                    difference_stop& stop) {
    std::size_t a_length = length;
    const unsigned char* a_bytes = piece_of(a, 0, a_length, room.a.data(), stop);
    if (stop)
        return length;
    if (a_length != length)
        return std::min(a_length, length);
    if (std::memcmp(a_bytes, bytes, length) == 0)
        return length;
    return static_cast<std::uint64_t>(std::mismatch(a_bytes, a_bytes + length, bytes).first -
                                      a_bytes);
}

std::uint64_t first_difference(const byte_source& a, const byte_source& b, std::uint64_t size,
                               difference_room& room, difference_stop& stop) {
    for (std::uint64_t at = 0; at < size;) {
        std::size_t a_length =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - at, READ_WINDOW_SIZE));
        std::size_t b_length = a_length;
        const unsigned char* a_bytes = piece_of(a, at, a_length, room.a.data(), stop);
        // Once a has failed, b is left unread, so `stop` keeps naming a's failure.
        const unsigned char* b_bytes =
            stop ? nullptr : piece_of(b, at, b_length, room.b.data(), stop);
        if (stop)
            return size;
        // Only bytes that both pieces have are compared. If a gives 100 and b gives 60, and those
        // 60 agree, mismatch runs to its end and the result is at + 60.
        const std::size_t both = std::min(a_length, b_length);
        // memcmp, as the library gives it, is many times std::mismatch's speed.
        if (std::memcmp(a_bytes, b_bytes, both) != 0 || a_length != b_length)
            return at + static_cast<std::uint64_t>(
                            std::mismatch(a_bytes, a_bytes + both, b_bytes).first - a_bytes);
        at += both;
    }
    return size;
}
