#include "common/text.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace {

// The length of the well-formed UTF-8 sequence at `at` (1 to 4 bytes) with
// its code point, or 0 where it is not one: a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate or a value past U+10FFFF.
// Inlined into each loop over a name: a call per character costs a listing
// of many entries a tenth of its time.
[[gnu::always_inline]] inline std::size_t decode(std::string_view text, std::size_t at,
                                                 std::uint32_t& code) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80   ? 1
                         : lead < 0xC2 ? 0
                         : lead < 0xE0 ? 2
                         : lead < 0xF0 ? 3
                         : lead < 0xF5 ? 4
                                       : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (next & 0x3F);
    }
    constexpr std::uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SMALLEST[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return length;
}

bool shown_as_it_is(std::uint32_t code) {
    return (code >= 0x20 && code < 0x7F && code != '\\') ||
           (code >= 0xA0 && !(code >= 0x200B && code <= 0x200F) &&
            !(code >= 0x202A && code <= 0x202E) && !(code >= 0x2066 && code <= 0x2069) &&
            code != 0x2028 && code != 0x2029 && code != 0xFEFF);
}

void append_escaped(std::string& shown, unsigned char byte) {
    static const char HEX[] = "0123456789abcdef";
    shown += "\\x";
    shown.push_back(HEX[byte >> 4]);
    shown.push_back(HEX[byte & 0xF]);
}

} // namespace

std::string escape_text(std::string_view text) {
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t code = 0;
        std::size_t length = decode(text, at, code);
        if (length != 0 && shown_as_it_is(code)) {
            shown.append(text.substr(at, length));
        } else {
            // A well-formed sequence is escaped whole; of a broken one the
            // first byte, and the rest is looked at afresh.
            for (std::size_t i = 0; i < (length != 0 ? length : 1); ++i)
                append_escaped(shown, static_cast<unsigned char>(text[at + i]));
        }
        at += length != 0 ? length : 1;
    }
    return shown;
}

namespace {

constexpr std::string_view SIZE_UNITS = "KMGTPE";

// What the count before `suffix` is multiplied by; false where the suffix
// is no unit.
bool unit_of(std::string_view suffix, std::uint64_t& unit) {
    unit = 1;
    if (suffix.empty())
        return true;
    const std::size_t power = SIZE_UNITS.find(ascii_upper(suffix[0]));
    const std::string_view rest = suffix.substr(1);
    if (power == std::string_view::npos || (!rest.empty() && rest != "iB" && rest != "B"))
        return false;
    const std::uint64_t base = rest == "B" ? 1000 : 1024;
    for (std::size_t i = 0; i <= power; ++i)
        unit *= base;
    return true;
}

} // namespace

int parse_size(std::string_view text, std::uint64_t& bytes) {
    std::size_t digits = 0;
    std::uint64_t count = 0;
    bool past = false;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        const auto digit = static_cast<std::uint64_t>(text[digits] - '0');
        past = past || count > (UINT64_MAX - digit) / 10;
        count = count * 10 + digit;
    }
    std::uint64_t unit = 1;
    if (digits == 0 || !unit_of(text.substr(digits), unit))
        return EINVAL;
    if (past || (count != 0 && count > UINT64_MAX / unit))
        return ERANGE;
    bytes = count * unit;
    return 0;
}

std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024)
        return std::to_string(bytes);
    std::size_t power = 0; // of 1024, less one, that the size is shown in
    while (power + 1 < SIZE_UNITS.size() && (bytes >> (10 * (power + 1))) >= 1024)
        ++power;
    const std::uint64_t unit = std::uint64_t{1} << (10 * (power + 1));
    const std::uint64_t whole = bytes / unit, rest = bytes % unit;
    if (whole < 10) {
        // rest * 10 + unit stays below 2^64 for every unit up to 2^60.
        const std::uint64_t tenths = whole * 10 + (rest * 10 + unit - 1) / unit;
        if (tenths < 100)
            return std::to_string(tenths / 10) + '.' + std::to_string(tenths % 10) +
                   SIZE_UNITS[power];
        return "10" + std::string(1, SIZE_UNITS[power]);
    }
    const std::uint64_t up = whole + (rest != 0 ? 1 : 0);
    if (up >= 1024 && power + 1 < SIZE_UNITS.size())
        return "1.0" + std::string(1, SIZE_UNITS[power + 1]);
    return std::to_string(up) + SIZE_UNITS[power];
}

namespace {

// `text` as a JSON string; `exact` false where a broken byte was replaced.
std::string json_string(std::string_view text, bool& exact) {
    static const char HEX[] = "0123456789abcdef";
    std::string quoted = "\"";
    exact = true;
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t code = 0;
        const std::size_t length = decode(text, at, code);
        const char c = text[at];
        if (length == 0) {
            quoted += "\\ufffd";
            exact = false;
        } else if (c == '"' || c == '\\') {
            quoted += std::string("\\") + c;
        } else if (length == 1 && code < 0x20) {
            quoted += "\\u00";
            quoted.push_back(HEX[code >> 4]);
            quoted.push_back(HEX[code & 0xF]);
        } else {
            quoted.append(text.substr(at, length));
        }
        at += length != 0 ? length : 1;
    }
    return quoted + '"';
}

} // namespace

std::string json_text_member(std::string_view key, std::string_view text) {
    bool exact = true;
    std::string member = "\"" + std::string(key) + "\": " + json_string(text, exact);
    if (exact)
        return member;
    static const char HEX[] = "0123456789abcdef";
    std::string hex;
    for (char c : text) {
        hex.push_back(HEX[static_cast<unsigned char>(c) >> 4]);
        hex.push_back(HEX[static_cast<unsigned char>(c) & 0xF]);
    }
    return member + ", \"" + std::string(key) + "_hex\": \"" + hex + '"';
}
