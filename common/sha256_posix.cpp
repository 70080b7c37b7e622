// OpenSSL's EVP interface, whose SHA-256 uses the processor's own
// instructions where it has them.
#include "common/sha256.h"

#include <openssl/evp.h>

namespace {

EVP_MD_CTX* evp_of(const sha256_context& context) {
    return static_cast<EVP_MD_CTX*>(context.state);
}

} // namespace

// Frees nothing for a context never started: EVP_MD_CTX_free takes null.
sha256_context::~sha256_context() {
    EVP_MD_CTX_free(evp_of(*this));
}

bool sha256_start(sha256_context& context) {
    if (context.state == nullptr)
        context.state = EVP_MD_CTX_new();
    // A context already used is kept and set back to the beginning, so one context can make digest
    // after digest.
    return context.state != nullptr &&
           EVP_DigestInit_ex(evp_of(context), EVP_sha256(), nullptr) == 1;
}

bool sha256_add(sha256_context& context, const unsigned char* data, std::size_t length) {
    return EVP_DigestUpdate(evp_of(context), data, length) == 1;
}

bool sha256_finish(sha256_context& context, sha256_digest& digest) {
    // Set to the bytes written, which must be the 32 that the digest holds.
    unsigned int length = 0;
    return EVP_DigestFinal_ex(evp_of(context), digest.data(), &length) == 1 &&
           length == digest.size();
}
