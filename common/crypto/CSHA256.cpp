/*
 * Wraps libcrypto's SHA-256 context. Final returns the 32 digest bytes and resets the context for
 * the next message, and SHA256Hex hashes one text with a fresh object.
 */
#include "crypto/CSHA256.h"

#include <openssl/evp.h>

#include <new>

#include "crypto/CHexText.h"

CSHA256::CSHA256() : m_ctx(EVP_MD_CTX_new()) {
    if (!m_ctx) throw std::bad_alloc();
    Reset();
}

CSHA256::~CSHA256() { EVP_MD_CTX_free(m_ctx); }

void CSHA256::Reset() { EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr); }

void CSHA256::Update(const void* bytes, size_t n) {
    // An empty update is skipped, and Final still gives the digest of no bytes.
    if (n > 0) EVP_DigestUpdate(m_ctx, bytes, n);
}

CSHA256::Digest CSHA256::Final() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_ctx, digest.data(), &length);
    Reset();
    return digest;
}

std::string SHA256Hex(const std::string& text) {
    CSHA256 sha;
    sha.Update(text.data(), text.size());
    CSHA256::Digest d = sha.Final();
    return CHexText::Encode(d.data(), d.size());
}
