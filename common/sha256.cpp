/*
 * Turns a digest into text, high half of each byte first: 0xA7 becomes "a7".
 */
#include "common/sha256.h"

std::string sha256_hex(const sha256_digest& digest) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (unsigned char byte : digest) {
        hex.push_back(DIGITS[byte >> 4]);
        hex.push_back(DIGITS[byte & 0xF]);
    }
    return hex;
}
