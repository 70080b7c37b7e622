#include "common/text.h"

std::string escape_text(std::string_view text) {
    static const char HEX[] = "0123456789abcdef";
    std::string shown;
    for (unsigned char byte : text) {
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown.push_back(static_cast<char>(byte));
        } else {
            shown += "\\x";
            shown.push_back(HEX[byte >> 4]);
            shown.push_back(HEX[byte & 0xF]);
        }
    }
    return shown;
}
