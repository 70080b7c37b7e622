// The SHA-256 of a stretch of the image, an entry's data or the shell, read
// through the reader.
#pragma once

#include "common/fail.h"
#include "common/sha256.h"
#include "image/reader.h"

#include <cstdint>

// The digest of `size` bytes from `offset`; a small stretch comes from the
// reader's block, loaded whole so that one read serves the small ones after
// it too. A fault of the image's, or of the system's cryptography, is the
// failure.
failure digest_stretch(image_reader& reader, const char* image_path, std::uint64_t offset,
                       std::uint64_t size, sha256_context& context, sha256_digest& digest);
