#pragma once
// MD5 (RFC 1321). Used for update package checks and the "md5solted" cipher method.
#include <cstddef>
#include <cstdint>
#include <string>

class CMD5 {
public:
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
    void Transform(const uint8_t* blocks, size_t count);

    bool m_finalized;
    uint8_t m_buffer[64];
    uint64_t m_bitCount;
    uint32_t m_state[4];
    uint8_t m_digest[16];
};

// The 32 hex digits of the MD5 of the text's bytes.
std::string MD5Hex(const std::string& text);
