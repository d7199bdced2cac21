#pragma once
// SHA-1 (FIPS 180) on libcrypto's digest. Used for the websocket handshake key.
#include <array>
#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

class CSHA1 {
public:
    typedef std::array<uint8_t, 20> Digest;

    // Throws std::bad_alloc when libcrypto cannot make a digest context.
    CSHA1();
    ~CSHA1();
    CSHA1(const CSHA1&) = delete;
    CSHA1& operator=(const CSHA1&) = delete;

    // Starts a new message.
    void Init();
    void Update(const void* bytes, size_t n);
    // The 20-byte digest of the message; the context then starts a new message.
    Digest Final();

private:
    evp_md_ctx_st* m_ctx;
};
