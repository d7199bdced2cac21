/*
 * Computes MD5 digests incrementally. Update keeps a 64-bit bit counter and lets the shared block
 * helper buffer partial input and run Transform on each full 64-byte block. Finalize appends the
 * padding and length through Update itself and stores the four state words as the 16 digest bytes,
 * which HexDigest and MD5Hex turn into hex text. Once finalized, the context ignores further input
 * and has no reset, so each message needs a new object. Buffers and state are wiped on
 * destruction, and the input buffer is also wiped after finalizing.
 */
#include "CMD5.h"

#include "CHexText.h"

#include "CHashBlocks.h"

#include <cstring>

namespace {

// MD5 reads its 16 message words and writes its digest in little-endian byte order.
inline uint32_t Load32LE(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void Store32LE(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Only valid for n from 1 to 31; every call in this file passes 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The four round functions; F and G in the forms that need one operation less.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// One step adds the round function of the other three registers, the message word and the constant
// to a, rotates the sum, then adds b. Callers rotate the register roles so each step updates the
// next register in d, c, b order.
#define MD5_STEP(f, a, b, c, d, x, t, s) (a) = (b) + Rotl((a) + f((b), (c), (d)) + (x) + (t), (s))

}  // namespace

// Starts from the fixed MD5 initial chaining values, with an empty buffer, a zero count and a zero
// digest.
CMD5::CMD5() : m_finalized(false), m_buffer(), m_bitCount(0), m_digest() {
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
}

CMD5::~CMD5() {
    // The context may have hashed key material.
    explicit_bzero(m_buffer, sizeof m_buffer);
    explicit_bzero(m_state, sizeof m_state);
    explicit_bzero(m_digest, sizeof m_digest);
}

void CMD5::Transform(const uint8_t* blocks, size_t count) {
    // Chaining values stay in locals across all blocks and are written back once after the last
    // one.
    uint32_t a0 = m_state[0], b0 = m_state[1], c0 = m_state[2], d0 = m_state[3];
    for (; count > 0; --count, blocks += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = Load32LE(blocks + 4 * i);
        uint32_t a = a0, b = b0, c = c0, d = d0;

        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

        // The second round picks message words in the order 1, 6, 11, 0 and so on, stepping by 5
        // modulo 16.
        MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // The third round steps by 3 modulo 16 from word 5: 5, 8, 11, 14, 1 and so on.
        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

        // The fourth round steps by 7 modulo 16 from word 0: 0, 7, 14, 5 and so on.
        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

        // Each block's result is added to the values the block started from, not stored in their
        // place.
        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }
    m_state[0] = a0;
    m_state[1] = b0;
    m_state[2] = c0;
    m_state[3] = d0;
}

void CMD5::Update(const void* bytes, size_t n) {
    if (m_finalized || n == 0) return;
    // The number of buffered bytes comes from the count. After 100 bytes the count is 800 bits,
    // 800 >> 3 = 100, and 100 & 63 = 36 buffered bytes.
    size_t used = size_t(m_bitCount >> 3) & 63;
    // The count is raised before Feed, so the next call sees the bytes that this call leaves in
    // the buffer.
    m_bitCount += uint64_t(n) << 3;
    CHashBlocks::Feed(m_buffer, used, bytes, n, [this](const uint8_t* b, size_t c) { Transform(b, c); });
}

void CMD5::Finalize() {
    if (m_finalized) return;
    uint8_t lengthBytes[8];
    // The length is captured before padding, because the Update calls below also raise m_bitCount.
    for (int i = 0; i < 8; ++i) lengthBytes[i] = uint8_t(m_bitCount >> (8 * i));
    size_t used = size_t(m_bitCount >> 3) & 63;
    // 0x80, zeros up to 56 mod 64, then the bit length little-endian.
    static const uint8_t kPadding[64] = {0x80};
    // With 20 bytes buffered this adds 36 padding bytes to reach 56, and the 8 length bytes close
    // one block. With 60 buffered it adds 60 to reach 120, so the length closes a second block.
    Update(kPadding, used < 56 ? 56 - used : 120 - used);
    Update(lengthBytes, 8);
    for (int i = 0; i < 4; ++i) Store32LE(m_digest + 4 * i, m_state[i]);
    // The flag is set only after the padding Updates, because Update ignores input once it is set.
    m_finalized = true;
    explicit_bzero(m_buffer, sizeof m_buffer);
}

std::string CMD5::HexDigest() const {
    if (!m_finalized) return std::string();
    return CHexText::Encode(m_digest, sizeof m_digest);
}

std::string MD5Hex(const std::string& text) {
    CMD5 md5;
    md5.Update(text.data(), text.size());
    md5.Finalize();
    return md5.HexDigest();
}
