// SHA-256 from the system's cryptography, as libarchive and git take it:
// OpenSSL's libcrypto on Linux, macOS and the BSDs (sha256_posix.cpp), CNG
// on Windows (sha256_win32.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <string>

using sha256_digest = std::array<unsigned char, 32>;

// A digest being made: bytes added in pieces, then finished. Each call is
// false where the system's cryptography failed, which no retry mends.
struct sha256_context {
    void* state = nullptr;

    sha256_context() = default;
    sha256_context(const sha256_context&) = delete;
    sha256_context& operator=(const sha256_context&) = delete;
    ~sha256_context();
};

bool sha256_start(sha256_context& context);
bool sha256_add(sha256_context& context, const unsigned char* data, std::size_t length);
bool sha256_finish(sha256_context& context, sha256_digest& digest);

// The digest as sha256sum prints it: 64 lowercase hexadecimal digits.
std::string sha256_hex(const sha256_digest& digest);

// The reason a failure of the system's cryptography gives.
constexpr const char* SHA256_FAILED = "SHA-256: the system's cryptography failed";
