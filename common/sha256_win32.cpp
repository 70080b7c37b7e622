// Windows' CNG (bcrypt.dll): one algorithm provider, and a hash object in
// memory of our own, as every version since Vista takes it.
#include "common/sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <climits>
#include <vector>

namespace {

// What `state` points to. `hash` works in the memory of `object`, so that memory may be moved or
// freed only once `hash` is destroyed; `algorithm` is kept from one digest to the next.
struct cng_hash {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<UCHAR> object;
};

cng_hash* cng_of(const sha256_context& context) {
    return static_cast<cng_hash*>(context.state);
}

// Failures have the top bit set and so are negative as a signed number.
bool succeeded(NTSTATUS status) {
    return status >= 0;
}

void destroy_hash(cng_hash& cng) {
    if (cng.hash != nullptr)
        (void)BCryptDestroyHash(cng.hash); // nothing rides on it
    cng.hash = nullptr;
}

} // namespace

sha256_context::~sha256_context() {
    cng_hash* cng = cng_of(*this);
    if (cng == nullptr)
        return;
    // The hash goes first: it lives in `object`, which the delete frees, and belongs to the
    // provider closed next.
    destroy_hash(*cng);
    if (cng->algorithm != nullptr)
        (void)BCryptCloseAlgorithmProvider(cng->algorithm, 0); // nothing rides on it
    delete cng;
}

bool sha256_start(sha256_context& context) {
    if (context.state == nullptr)
        context.state = new cng_hash;
    cng_hash& cng = *cng_of(context);
    // A digest begun and not finished is dropped here, before the resize can move the memory under
    // it.
    destroy_hash(cng);
    if (cng.algorithm == nullptr && !succeeded(BCryptOpenAlgorithmProvider(
                                        &cng.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return false;
    DWORD size = 0;
    ULONG got = 0;
    if (!succeeded(BCryptGetProperty(cng.algorithm, BCRYPT_OBJECT_LENGTH,
                                     reinterpret_cast<PUCHAR>(&size), sizeof size, &got, 0)))
        return false;
    cng.object.resize(size);
    return succeeded(
        BCryptCreateHash(cng.algorithm, &cng.hash, cng.object.data(), size, nullptr, 0, 0));
}

bool sha256_add(sha256_context& context, const unsigned char* data, std::size_t length) {
    cng_hash& cng = *cng_of(context);
    // CNG takes a ULONG's worth at a time.
    while (length > 0) {
        // 5 GiB, 5368709120 bytes, goes as 4294967295 and then 1073741825.
        const ULONG piece = length > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(length);
        if (!succeeded(BCryptHashData(cng.hash, const_cast<PUCHAR>(data), piece, 0)))
            return false;
        data += piece;
        length -= piece;
    }
    return true;
}

bool sha256_finish(sha256_context& context, sha256_digest& digest) {
    cng_hash& cng = *cng_of(context);
    const bool finished =
        succeeded(BCryptFinishHash(cng.hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
    // A finished hash takes no more bytes, so it goes whether or not that worked; sha256_start
    // makes the next.
    destroy_hash(cng);
    return finished;
}
