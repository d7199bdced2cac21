#include "crypto/CFileEncryptor.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "crypto/CSHA256.h"
#include "log/CLogger.h"
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {
// Hex digit reading shared with the cipher helpers: lenient, valid for hex digits of either case.
uint8_t HexNibble(unsigned char c) {
    if (c >= 97) return static_cast<uint8_t>(c - 87);
    if (c >= 65) return static_cast<uint8_t>(c - 55);
    if (c >= 48) return static_cast<uint8_t>(c - 48);
    return c;
}

constexpr size_t kScratchSize = 64 * 1024;

void LogRefused(const char* what, uint64_t position, size_t n) {
    if (g_pLogger)
        g_pLogger->Log(LL_ERROR) << "Scrambled file " << what << " of " << static_cast<uint64_t>(n)
                                 << " bytes at position " << position << " refused: beyond 4 GiB";
}
}  // namespace

CFileEncryptor::~CFileEncryptor() {
    m_blockIndex = -1;
    m_key.clear();
    m_position = 0;
    CloseStream();
}

bool CFileEncryptor::OpenRead(const std::string& path, const std::string& key) {
    if (!Open(path, "rb")) return false;
    SetKey(key);
    return true;
}

bool CFileEncryptor::OpenWrite(const std::string& path, const std::string& key) {
    if (!Open(path, "w+b")) return false;
    SetKey(key);
    return true;
}

void CFileEncryptor::SetKey(const std::string& key) {
    m_key = key;
    m_blockIndex = -1;
    std::string h = SHA256Hex(key);
    for (int i = 0; i < 5; ++i) {
        h = SHA256Hex(h + std::to_string(static_cast<uint64_t>(i) + key.size()));
        for (int j = 0; j < 32; ++j)
            m_table[32 * i + j] = static_cast<uint8_t>((HexNibble(static_cast<unsigned char>(h[2 * j])) << 4) |
                                                       HexNibble(static_cast<unsigned char>(h[2 * j + 1])));
    }
}

// The walk of the block keystream (e += s; s += g, all taken mod 160) in closed form:
// index j = e0 + j*s0 + g*j*(j-1)/2 (mod 160). Every term can be reduced mod 160 first, so
// the 32 indices are independent: two small tables give the s and g terms, and the 32
// table look-ups can be done together.
namespace {
struct StepTables {
    uint8_t step[160][32];    // (j * s) mod 160
    uint8_t growth[159][32];  // 160 - (g * j(j-1)/2 mod 160): 1..160, for the vector sum
    StepTables() {
        for (uint32_t s = 0; s < 160; ++s)
            for (uint32_t j = 0; j < 32; ++j) step[s][j] = static_cast<uint8_t>(j * s % 160);
        for (uint32_t g = 0; g < 159; ++g)
            for (uint32_t j = 0; j < 32; ++j) growth[g][j] = static_cast<uint8_t>(160 - g * (j * (j - 1) / 2) % 160);
    }
};
const StepTables kSteps;

// 0: portable code only, 1: up to AVX2, 2: up to AVX-512 VBMI.
std::atomic<int> g_vectorLevel{2};

// The three parameters of block b's walk, reduced mod 160: first index, step, growth.
inline void BlockParams(uint32_t b, uint32_t& e, uint32_t& s, uint32_t& g) {
    uint32_t c = b / 5;
    uint32_t d = (2 * b + 964 - 5 * c) % 160;
    s = (d != 0 ? d : b + 1) % 160;
    g = c % 159;
    e = (32 * b + (c % 31)) % 160;
}

void BlockPortable(const uint8_t* table, uint32_t e, uint32_t s, uint32_t g, uint8_t* out) {
    for (int j = 0; j < 32; ++j) {
        uint32_t i = e + kSteps.step[s][j] + (160 - kSteps.growth[g][j]);
        out[j] = table[i % 160];
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define MD_KEYSTREAM_AVX2 1
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

bool HasVbmi() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
    return has;
}

// (a + b) mod 160 for bytes a < 160 and bn = 160 - b in 1..160.
__attribute__((target("avx2"))) inline __m256i AddMod160(__m256i a, __m256i bn) {
    __m256i diff = _mm256_sub_epi8(a, bn);
    __m256i noWrap = _mm256_cmpeq_epi8(_mm256_max_epu8(a, bn), a);  // a >= bn: sum >= 160
    return _mm256_add_epi8(diff, _mm256_andnot_si256(noWrap, _mm256_set1_epi8(static_cast<char>(160))));
}

// Ten 16-byte slices of the key table, each in both halves of a register.
struct TableSlices {
    __m256i slice[10];
};

__attribute__((target("avx2"))) inline void LoadSlices(const uint8_t* table, TableSlices& t) {
    for (int k = 0; k < 10; ++k)
        t.slice[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * k)));
}

__attribute__((target("avx2"))) inline __m256i BlockAvx2(const TableSlices& t, uint32_t e, uint32_t s, uint32_t g) {
    __m256i steps = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSteps.step[s]));
    __m256i growth = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSteps.growth[g]));
    __m256i index = AddMod160(steps, growth);
    index = AddMod160(index, _mm256_set1_epi8(static_cast<char>(160 - e)));
    // A lane takes the slice its index falls in. Adding 0x70 with saturation sets the top
    // bit (the shuffle then yields 0) unless the index is 0..15.
    __m256i result = _mm256_setzero_si256();
    const __m256i bias = _mm256_set1_epi8(0x70), sixteen = _mm256_set1_epi8(16);
    for (int k = 0; k < 10; ++k) {
        result = _mm256_or_si256(result, _mm256_shuffle_epi8(t.slice[k], _mm256_adds_epu8(index, bias)));
        index = _mm256_sub_epi8(index, sixteen);
    }
    return result;
}

__attribute__((target("avx2"))) void StoreBlockAvx2(const uint8_t* table, uint32_t e, uint32_t s, uint32_t g,
                                                    uint8_t* out) {
    TableSlices t;
    LoadSlices(table, t);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), BlockAvx2(t, e, s, g));
}

// XORs `count` whole blocks starting with block b into data.
__attribute__((target("avx2"))) void XorBlocksAvx2(const uint8_t* table, uint32_t b, size_t count, uint8_t* data) {
    TableSlices t;
    LoadSlices(table, t);
    for (size_t i = 0; i < count; ++i, ++b, data += 32) {
        uint32_t e, s, g;
        BlockParams(b, e, s, g);
        __m256i* p = reinterpret_cast<__m256i*>(data);
        _mm256_storeu_si256(p, _mm256_xor_si256(_mm256_loadu_si256(p), BlockAvx2(t, e, s, g)));
    }
}

// With byte permutes over 128 bytes the whole 160-byte table is three registers: two
// blocks (64 bytes) are looked up in three instructions.
__attribute__((target("avx2,avx512f,avx512bw,avx512vbmi"))) void XorBlocksVbmi(const uint8_t* table, uint32_t b,
                                                                               size_t count, uint8_t* data) {
    alignas(64) uint8_t padded[192] = {};
    std::memcpy(padded, table, 160);
    const __m512i low = _mm512_load_si512(padded), mid = _mm512_load_si512(padded + 64),
                  high = _mm512_load_si512(padded + 128);
    for (; count >= 2; count -= 2, b += 2, data += 64) {
        uint32_t e0, s0, g0, e1, s1, g1;
        BlockParams(b, e0, s0, g0);
        BlockParams(b + 1, e1, s1, g1);
        __m256i i0 = AddMod160(AddMod160(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSteps.step[s0])),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSteps.growth[g0]))),
                               _mm256_set1_epi8(static_cast<char>(160 - e0)));
        __m256i i1 = AddMod160(AddMod160(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSteps.step[s1])),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSteps.growth[g1]))),
                               _mm256_set1_epi8(static_cast<char>(160 - e1)));
        __m512i index = _mm512_or_si512(_mm512_maskz_broadcast_i64x4(0x0F, i0), _mm512_maskz_broadcast_i64x4(0xF0, i1));
        __m512i first = _mm512_permutex2var_epi8(low, index, mid);   // indices 0..127
        __m512i last = _mm512_permutex2var_epi8(high, index, high);  // 128..159 (low 7 bits)
        __m512i key = _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), first, last);
        _mm512_storeu_si512(data, _mm512_xor_si512(_mm512_loadu_si512(data), key));
    }
    if (count) XorBlocksAvx2(table, b, count, data);
}
#endif

// How many whole blocks XorBlocks handles: the vector code, or none.
bool XorBlocks(const uint8_t* table, uint32_t b, size_t count, uint8_t* data) {
#ifdef MD_KEYSTREAM_AVX2
    int level = g_vectorLevel.load(std::memory_order_relaxed);
    if (level >= 2 && HasVbmi()) {
        XorBlocksVbmi(table, b, count, data);
        return true;
    }
    if (level >= 1 && HasAvx2()) {
        XorBlocksAvx2(table, b, count, data);
        return true;
    }
#endif
    (void)table, (void)b, (void)count, (void)data;
    return false;
}

bool UseAvx2() {
#ifdef MD_KEYSTREAM_AVX2
    return HasAvx2() && g_vectorLevel.load(std::memory_order_relaxed) >= 1;
#else
    return false;
#endif
}
}  // namespace

void CFileEncryptor::LimitVectorCode(int level) { g_vectorLevel.store(level); }

void CFileEncryptor::ComputeBlock(uint32_t b) {
    uint32_t e, s, g;
    BlockParams(b, e, s, g);
#ifdef MD_KEYSTREAM_AVX2
    if (UseAvx2())
        StoreBlockAvx2(m_table, e, s, g, m_block);
    else
#endif
        BlockPortable(m_table, e, s, g, m_block);
    m_blockIndex = static_cast<int32_t>(b);
}

uint8_t CFileEncryptor::KeystreamByte(uint32_t position) {
    uint32_t b = position / 32;
    if (m_blockIndex != static_cast<int32_t>(b)) ComputeBlock(b);
    return m_block[position % 32];
}

void CFileEncryptor::XorFrom(uint64_t position, uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        uint32_t p = static_cast<uint32_t>(position + done);
        uint32_t b = p / 32;
        size_t offset = p % 32;
        size_t whole = offset == 0 ? (n - done) / 32 : 0;
        if (whole > 1 && m_blockIndex != static_cast<int32_t>(b)) {
            // A run of whole blocks: keystream and XOR in one pass, no per-block caching.
            if (XorBlocks(m_table, b, whole, data + done)) {
                done += whole * 32;
                continue;
            }
        }
        if (m_blockIndex != static_cast<int32_t>(b)) ComputeBlock(b);
        size_t run = std::min(n - done, size_t(32) - offset);
        for (size_t i = 0; i < run; ++i) data[done + i] ^= m_block[offset + i];
        done += run;
    }
}

size_t CFileEncryptor::Read(void* buffer, size_t n) {
    if (m_key.empty() || !buffer || n == 0 || !IsOpen()) return 0;
    if (m_position >= kPositionLimit) {
        LogRefused("read", m_position, n);
        return 0;
    }
    // Bytes beyond the 32-bit range cannot be unscrambled: stop at the limit.
    n = static_cast<size_t>(std::min<uint64_t>(n, kPositionLimit - m_position));
    size_t got = CppFile::Read(buffer, n);
    XorFrom(m_position, static_cast<uint8_t*>(buffer), got);
    m_position += got;
    return got;
}

size_t CFileEncryptor::Write(const void* buffer, size_t n) {
    if (m_key.empty() || !buffer || n == 0 || !IsOpen()) return 0;
    if (n > kPositionLimit - std::min(m_position, kPositionLimit)) {
        LogRefused("write", m_position, n);
        return 0;
    }
    if (m_scratch.size() < std::min(n, kScratchSize)) m_scratch.resize(std::min(n, kScratchSize));
    const uint8_t* src = static_cast<const uint8_t*>(buffer);
    size_t total = 0;
    while (total < n) {
        size_t chunk = std::min(n - total, kScratchSize);
        std::memcpy(m_scratch.data(), src + total, chunk);
        XorFrom(m_position, m_scratch.data(), chunk);
        size_t put = CppFile::Write(m_scratch.data(), chunk);
        m_position += put;
        total += put;
        if (put < chunk) break;
    }
    return total;
}

bool CFileEncryptor::Close() {
    m_blockIndex = -1;
    m_position = 0;
    return CppFile::Close();
}

bool CFileEncryptor::Seek(uint32_t position) {
    if (!IsOpen()) return false;
    if (!SeekFull(position)) return false;
    uint64_t pos = 0;
    if (!TellFull(pos)) return false;
    m_position = pos;
    return true;
}
