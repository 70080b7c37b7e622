// Text from outside (file names, names and types from an image) on its way
// to a terminal or into JSON, ASCII letters in upper case, and sizes as
// people write and read them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Shows valid, printable UTF-8 as it is, and as \xNN each byte of what
// could drive a terminal or hide text: C0 controls, DEL, the backslash, C1
// controls (U+0080-U+009F), invalid or overlong UTF-8, and the characters
// that reorder or hide text (U+200B-U+200F, U+202A-U+202E, U+2066-U+2069,
// U+2028, U+2029, U+FEFF). The same everywhere, whatever the locale.
std::string escape_text(std::string_view text);

// 'a'-'z' as 'A'-'Z'; any other byte as it is.
constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A size as GNU tools read one (truncate -s, du -B): a count of bytes, or
// with K, M, G, T, P or E (KiB, MiB ... too) for powers of 1024, KB, MB ...
// for powers of 1000. EINVAL where `text` is no size, ERANGE where it is one
// past 2^64 - 1.
int parse_size(std::string_view text, std::uint64_t& bytes);

// A size as ls -lh and du -h show it: powers of 1024, rounded up, with one
// decimal below 10 ("1023", "1.0K", "1.1K", "10K", "23M").
std::string human_size(std::uint64_t bytes);

// `key` and `text` as members of a JSON object, `"key": "text"`: valid
// UTF-8 as it is (with JSON's escapes), and where the text is not, each
// broken byte as U+FFFD followed by `"key_hex": "..."`, the exact bytes in
// hexadecimal, so that no name is lost.
std::string json_text_member(std::string_view key, std::string_view text);
