/*
 * Wraps libcrypto's SHA-1 context. Final writes the 20-byte digest and then calls Init again, so
 * one object can hash message after message without a new context.
 */
#include "crypto/CSHA1.h"

#include <openssl/evp.h>

#include <new>

CSHA1::CSHA1() : m_ctx(EVP_MD_CTX_new()) {
    if (!m_ctx) throw std::bad_alloc();
    Init();
}

CSHA1::~CSHA1() { EVP_MD_CTX_free(m_ctx); }

void CSHA1::Init() { EVP_DigestInit_ex(m_ctx, EVP_sha1(), nullptr); }

void CSHA1::Update(const void* bytes, size_t n) {
    if (n > 0) EVP_DigestUpdate(m_ctx, bytes, n);
}

CSHA1::Digest CSHA1::Final() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_ctx, digest.data(), &length);
    Init();
    return digest;
}
