#pragma once
// SHA-256 (FIPS 180-4). Used for the "sha256solted" cipher method and content checks.
// Uses the processor's SHA extensions when it has them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class CSHA256 {
public:
    typedef std::array<uint8_t, 32> Digest;

    CSHA256();
    ~CSHA256();
    CSHA256(const CSHA256&) = delete;
    CSHA256& operator=(const CSHA256&) = delete;

    void Update(const void* bytes, size_t n);
    // The 32-byte digest of the message; the context then starts a new message.
    Digest Final();

    // Whether this processor has the SHA extensions.
    static bool HardwareAvailable();
    // Lets the SHA extensions be used (the default) or not; the portable code gives the same digests.
    static void AllowHardware(bool allow);

private:
    void Reset();
    void Transform(const uint8_t* blocks, size_t count);

    uint64_t m_totalLength;
    size_t m_buffered;
    uint8_t m_buffer[128];
    uint32_t m_state[8];
};

// The 64 hex digits of the SHA-256 of the text's bytes.
std::string SHA256Hex(const std::string& text);
