/*
 * Hashes a stretch in one piece from the reader's block where it fits, or else chunk by chunk
 * through read_stretch. The context is started anew on each call, so one can serve many digests.
 */
#include "image/digest.h"

#include "image/walk.h"

failure digest_stretch(image_reader& reader, const char* image_path, std::uint64_t offset,
                       std::uint64_t size, sha256_context& context, sha256_digest& digest) {
    if (!sha256_start(context))
        return {image_path, SHA256_FAILED};
    image_fault fault;
    bool added = true;
    const auto add = [&](const unsigned char* data, std::size_t length) {
        added = sha256_add(context, data, length);
        return added;
    };
    if (size <= reader.block.bytes.size()) {
        const auto length = static_cast<std::size_t>(size);
        const unsigned char* held = held_in_block(reader, offset, length, fault);
        if (held == nullptr)
            return image_failure(reader, image_path, fault);
        add(held, length);
    } else if (!read_stretch(reader, offset, size, fault, add)) {
        return image_failure(reader, image_path, fault);
    }
    // The short path ignores what add returns, so `added` brings a failed add here, before the
    // digest is finished.
    if (!added || !sha256_finish(context, digest))
        return {image_path, SHA256_FAILED};
    return {};
}
