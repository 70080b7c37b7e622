#include "image/digest.h"

#include "image/walk.h"

#include <algorithm>

namespace {

// Of a stretch that fits the block, whether it is there, else the block
// loaded from it onwards.
bool in_block(image_reader& reader, std::uint64_t offset, std::uint64_t size, image_fault& fault) {
    auto& block = reader.block;
    if (offset >= block.start && offset + size <= block.start + block.used)
        return true;
    const auto length = static_cast<std::size_t>(
        std::min<std::uint64_t>(block.bytes.size(), reader.length - offset));
    return load_block(reader, offset, length, fault);
}

} // namespace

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
    auto& block = reader.block;
    const bool small = size <= block.bytes.size();
    if (small && !in_block(reader, offset, size, fault))
        return image_failure(reader, image_path, fault);
    if (small)
        add(block.bytes.data() + (offset - block.start), static_cast<std::size_t>(size));
    else if (!read_stretch(reader, offset, size, fault, add))
        return image_failure(reader, image_path, fault);
    if (!added || !sha256_finish(context, digest))
        return {image_path, SHA256_FAILED};
    return {};
}
