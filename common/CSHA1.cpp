/*
 * Computes SHA-1 digests incrementally. Update keeps a 64-bit bit count and hands input to the
 * shared block helper, which runs Transform on each full 64-byte block. Final pads the message,
 * writes the state words big-endian into a 20-byte digest, and re-initializes the context so it
 * can hash the next message. State and buffer are wiped on destruction.
 */
#include "CSHA1.h"

#include "CHashBlocks.h"

#include <cstring>

namespace {

inline uint32_t Load32BE(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Valid for n from 1 to 31; this file uses 1, 5 and 30.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

CSHA1::CSHA1() { Init(); }

CSHA1::~CSHA1() {
    explicit_bzero(m_state, sizeof m_state);
    explicit_bzero(m_buffer, sizeof m_buffer);
}

void CSHA1::Init() {
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
    m_state[4] = 0xc3d2e1f0;
    m_bitCount = 0;
    memset(m_buffer, 0, sizeof m_buffer);
}

void CSHA1::Transform(const uint8_t* blocks, size_t count) {
    for (; count > 0; --count, blocks += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) w[i] = Load32BE(blocks + 4 * i);
        // Expands the 16 block words to 80, each one the one-bit rotation of the XOR of four
        // earlier words.
        for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3], e = m_state[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            // Rounds 0–19 use a choose function, 20–39 and 60–79 use parity, and 40–59 use
            // majority, each band with its own constant.
            if (i < 20) {
                f = d ^ (b & (c ^ d));
                k = 0x5a827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (i < 60) {
                f = (b & c) | (d & (b | c));
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            uint32_t t = Rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = Rotl(b, 30);
            b = a;
            a = t;
        }
        m_state[0] += a;
        m_state[1] += b;
        m_state[2] += c;
        m_state[3] += d;
        m_state[4] += e;
    }
}

void CSHA1::Update(const void* bytes, size_t n) {
    if (n == 0) return;
    // Buffered bytes come from the bit count: 70 bytes so far give 560 bits, 560 >> 3 = 70, and 70
    // & 63 = 6.
    size_t used = size_t(m_bitCount >> 3) & 63;
    m_bitCount += uint64_t(n) << 3;
    CHashBlocks::Feed(m_buffer, used, bytes, n, [this](const uint8_t* b, size_t c) { Transform(b, c); });
}

CSHA1::Digest CSHA1::Final() {
    uint8_t lengthBytes[8];
    // The length is captured big-endian before the padding Updates raise the count.
    for (int i = 0; i < 8; ++i) lengthBytes[i] = uint8_t(m_bitCount >> (56 - 8 * i));
    size_t used = size_t(m_bitCount >> 3) & 63;
    static const uint8_t kPadding[64] = {0x80};
    // Padding reaches 56 mod 64 so that the 8 length bytes end a block. With 60 bytes buffered
    // that means 60 bytes of padding and a second block.
    Update(kPadding, used < 56 ? 56 - used : 120 - used);
    Update(lengthBytes, 8);
    Digest digest;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = uint8_t(m_state[i] >> (24 - 8 * j));
    // The context is reset so the next Update starts a new message rather than continuing the
    // finished one.
    Init();
    return digest;
}
