#pragma once
// MD5 (RFC 1321) on libcrypto's digest. Used for update package checks and the "md5solted"
// cipher method.
#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_ctx_st;

class CMD5 {
public:
    // Throws std::bad_alloc when libcrypto cannot make a digest context.
    CMD5();
    ~CMD5();
    CMD5(const CMD5&) = delete;
    CMD5& operator=(const CMD5&) = delete;

    // Adds message bytes; ignored once the digest is finalized.
    void Update(const void* bytes, size_t n);
    // Pads the message and computes the digest; later calls do nothing.
    void Finalize();
    // 32 lower-case hex digits, or "" before Finalize.
    std::string HexDigest() const;
    // The 16 digest bytes (all zero before Finalize).
    const uint8_t* Digest() const { return m_digest; }

private:
    evp_md_ctx_st* m_ctx;
    bool m_finalized = false;
    uint8_t m_digest[16] = {};
};

// The 32 hex digits of the MD5 of the text's bytes.
std::string MD5Hex(const std::string& text);
