#include "common/text.h"

#include <cstddef>
#include <cstdint>

namespace {

// The length of the well-formed UTF-8 sequence at `at` (1 to 4 bytes) with
// its code point, or 0 where it is not one: a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate or a value past U+10FFFF.
std::size_t decode(std::string_view text, std::size_t at, std::uint32_t& code) {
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
