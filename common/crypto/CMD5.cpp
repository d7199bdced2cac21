/*
 * Wraps libcrypto's MD5 digest context. The constructor starts the digest, Update feeds bytes
 * until Finalize stores the 16 bytes once, and HexDigest and MD5Hex read those bytes back as hex.
 */
#include "crypto/CMD5.h"

#include <openssl/evp.h>

#include <new>

#include "crypto/CHexText.h"

CMD5::CMD5() : m_ctx(EVP_MD_CTX_new()) {
    if (!m_ctx || EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr) != 1) {
        // The context is freed here because the destructor does not run when a constructor throws.
        EVP_MD_CTX_free(m_ctx);
        throw std::bad_alloc();
    }
}

CMD5::~CMD5() { EVP_MD_CTX_free(m_ctx); }

void CMD5::Update(const void* bytes, size_t n) {
    if (!m_finalized && n > 0) EVP_DigestUpdate(m_ctx, bytes, n);
}

void CMD5::Finalize() {
    if (m_finalized) return;
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_ctx, m_digest, &length);
    m_finalized = true;
}

std::string CMD5::HexDigest() const {
    return m_finalized ? CHexText::Encode(m_digest, sizeof(m_digest)) : std::string();
}

std::string MD5Hex(const std::string& text) {
    CMD5 md5;
    md5.Update(text.data(), text.size());
    md5.Finalize();
    return md5.HexDigest();
}
