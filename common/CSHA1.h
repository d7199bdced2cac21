#pragma once
// SHA-1 (FIPS 180). Used for the websocket handshake key.
#include <array>
#include <cstddef>
#include <cstdint>

class CSHA1 {
public:
    typedef std::array<uint8_t, 20> Digest;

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
    void Transform(const uint8_t* blocks, size_t count);

    uint32_t m_state[5];
    uint64_t m_bitCount;
    uint8_t m_buffer[64];
};
