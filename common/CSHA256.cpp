/*
 * Computes SHA-256 digests incrementally. It has a portable compression function and, on x86
 * builds, one that uses the CPU's SHA instructions. Each Transform call picks between them using a
 * CPU check made once at start-up and a process-wide switch set by AllowHardware. Update tracks
 * the byte total and lets the shared block helper buffer partial input and compress full 64-byte
 * blocks. Final writes the padding and length straight into the buffer, compresses one or two
 * blocks, serializes the state big-endian and resets the context; SHA256Hex hashes a whole string
 * in one call and returns hex.
 */
#include "CSHA256.h"

#include "CHashBlocks.h"
#include "CHexText.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Defined only for x86 targets, where the cpuid and intrinsic headers exist; other targets compile
// only the portable path.
#define MD_SHA256_X86 1
#endif

namespace {

const uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t Load32BE(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Valid for n from 1 to 31; every call here passes 2 to 25.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Compresses count consecutive 64-byte blocks into state, one block at a time.
void TransformPortable(uint32_t state[8], const uint8_t* blocks, size_t count) {
    for (; count > 0; --count, blocks += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = Load32BE(blocks + 4 * i);
        // Builds the message schedule: each later word mixes four earlier ones with the two small
        // sigma functions.
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        // Runs sixty-four rounds, each computing two temporaries and shifting the eight working
        // values down by one.
        for (int i = 0; i < 64; ++i) {
            uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
            uint32_t ch = g ^ (e & (f ^ g));
            uint32_t t1 = h + s1 + ch + kRoundConstants[i] + w[i];
            uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
            uint32_t maj = (a & b) | (c & (a | b));
            uint32_t t2 = s0 + maj;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef MD_SHA256_X86
bool DetectShaExtensions() {
    unsigned a, b, c, d;
    // Leaf 1 ECX reports SSSE3 (bit 9) and SSE4.1 (bit 19), and leaf 7 subleaf 0 EBX reports the
    // SHA extensions (bit 29). The hardware path needs all three.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    bool sha = b & (1u << 29);
    return ssse3 && sse41 && sha;
}

// Four rounds per step; the state is kept as the ABEF and CDGH halves that the instructions use.
__attribute__((target("sha,sse4.1,ssse3"))) void TransformShaExtensions(uint32_t state[8], const uint8_t* blocks,
                                                                          size_t count) {
    // This shuffle mask reverses the bytes of each 32-bit word, turning the big-endian message
    // into the lane order the instructions take.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    // These four lines regroup state a..h from memory order into the ABEF and CDGH registers; the
    // end of the function undoes the regrouping.
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count > 0; --count, blocks += 64) {
        // Saved to add back after the 64 rounds, just as the portable path adds its working
        // values.
        const __m128i abefSaved = abef, cdghSaved = cdgh;
        __m128i m[4];
#pragma GCC unroll 16
        // Each of the 16 steps runs four rounds. m[i & 3] holds schedule words 4i to 4i+3, loaded
        // from the block for the first four steps and built by the schedule instructions after
        // that.
        for (int i = 0; i < 16; ++i) {
            if (i < 4)
                m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                                        byteSwap);
            __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * i]));
            __m128i msg = _mm_add_epi32(m[i & 3], k);
            // This call runs two rounds on the low two words of message plus constants; the second
            // call, after the shuffle, runs the high two.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
            if (i >= 3 && i <= 14) {
                // Finish the next four schedule words.
                __m128i tmp = _mm_alignr_epi8(m[i & 3], m[(i - 1) & 3], 4);
                m[(i + 1) & 3] = _mm_add_epi32(m[(i + 1) & 3], tmp);
                m[(i + 1) & 3] = _mm_sha256msg2_epu32(m[(i + 1) & 3], m[i & 3]);
            }
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(msg, 0x0E));
            // Starts the next schedule group early; steps 1 to 12 are the ones whose results are
            // still needed.
            if (i >= 1 && i <= 12) m[(i - 1) & 3] = _mm_sha256msg1_epu32(m[(i - 1) & 3], m[i & 3]);
        }
        abef = _mm_add_epi32(abef, abefSaved);
        cdgh = _mm_add_epi32(cdgh, cdghSaved);
    }

    // Reverses the entry regrouping so state[0..7] are back in a..h order for the next call or for
    // Final.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

// Evaluated once during static initialization.
const bool g_hardwareAvailable = DetectShaExtensions();
#else
const bool g_hardwareAvailable = false;
#endif

// Process-wide and read with relaxed ordering, so AllowHardware affects the later Transform calls
// of every context; both paths give the same digest.
std::atomic<bool> g_hardwareAllowed(true);

}  // namespace

CSHA256::CSHA256() { Reset(); }

CSHA256::~CSHA256() {
    explicit_bzero(m_buffer, sizeof m_buffer);
    explicit_bzero(m_state, sizeof m_state);
}

bool CSHA256::HardwareAvailable() { return g_hardwareAvailable; }

void CSHA256::AllowHardware(bool allow) { g_hardwareAllowed = allow; }

void CSHA256::Reset() {
    static const uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(m_state, kInitial, sizeof m_state);
    // Counts bytes; Final multiplies this by 8 for the length field.
    m_totalLength = 0;
    m_buffered = 0;
    memset(m_buffer, 0, sizeof m_buffer);
}

void CSHA256::Transform(const uint8_t* blocks, size_t count) {
#ifdef MD_SHA256_X86
    if (g_hardwareAvailable && g_hardwareAllowed.load(std::memory_order_relaxed)) {
        TransformShaExtensions(m_state, blocks, count);
        return;
    }
#endif
    TransformPortable(m_state, blocks, count);
}

void CSHA256::Update(const void* bytes, size_t n) {
    if (n == 0) return;
    m_totalLength += n;
    // Feed returns the bytes left in the buffer, which are kept for the next call and for Final.
    m_buffered = CHashBlocks::Feed(m_buffer, m_buffered, bytes, n,
                                   [this](const uint8_t* b, size_t c) { Transform(b, c); });
}

CSHA256::Digest CSHA256::Final() {
    // 0x80, zeros, then the 64-bit bit length big-endian: one block when 8 length bytes still
    // fit after the 0x80, otherwise two.
    size_t blocks = m_buffered < 56 ? 1 : 2;
    m_buffer[m_buffered] = 0x80;
    memset(m_buffer + m_buffered + 1, 0, blocks * 64 - m_buffered - 1);
    uint64_t bits = m_totalLength << 3;
    // Writes the bit length into the last 8 bytes, with the least significant byte last.
    for (int i = 0; i < 8; ++i) m_buffer[blocks * 64 - 1 - i] = uint8_t(bits >> (8 * i));
    Transform(m_buffer, blocks);
    Digest digest;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = uint8_t(m_state[i] >> (24 - 8 * j));
    // Resets so the context is ready for a new message and no longer holds the finished state.
    Reset();
    return digest;
}

// Hashes exactly text.size() bytes, so embedded zero bytes are included.
std::string SHA256Hex(const std::string& text) {
    CSHA256 sha;
    sha.Update(text.data(), text.size());
    CSHA256::Digest d = sha.Final();
    return CHexText::Encode(d.data(), d.size());
}
