#pragma once
// SHA-256 (FIPS 180-4) on libcrypto's digest, which uses the processor's SHA extensions
// when it has them. Used for the "sha256solted" cipher method and content checks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_ctx_st;

class CSHA256 {
public:
    typedef std::array<uint8_t, 32> Digest;

    // Throws std::bad_alloc when libcrypto cannot make a digest context.
    CSHA256();
    ~CSHA256();
    CSHA256(const CSHA256&) = delete;
    CSHA256& operator=(const CSHA256&) = delete;

    void Update(const void* bytes, size_t n);
    // The 32-byte digest of the message; the context then starts a new message.
    Digest Final();

private:
    void Reset();

    evp_md_ctx_st* m_ctx;
};

// The 64 hex digits of the SHA-256 of the text's bytes.
std::string SHA256Hex(const std::string& text);
