/*
 * Scrambles a file's bytes by XOR with a keystream derived from the key, so the same step serves
 * both reading and writing. SetKey fills a 160-byte table from chained SHA-256 digests. Each
 * 32-byte keystream block is picked from that table by a stepping index and cached, so sequential
 * access rebuilds a block only every 32 bytes. m_position is the file offset the keystream is
 * aligned to, and Read, Write, Seek and Close keep it in step with the underlying file.
 */
#include "CFileEncryptor.h"

#include "CLogger.h"
#include "CSHA256.h"

#include <algorithm>
#include <cstring>

namespace {
// Hex digit reading shared with the cipher helpers: lenient, valid for hex digits of either case.
uint8_t HexNibble(unsigned char c) {
    // The checks run from the highest range down, so 'a'-'f' map to 10-15, 'A'-'F' likewise, and
    // digits to 0-9.
    if (c >= 97) return static_cast<uint8_t>(c - 87);
    if (c >= 65) return static_cast<uint8_t>(c - 55);
    if (c >= 48) return static_cast<uint8_t>(c - 48);
    return c;
}

// Write scrambles through this bounded copy, so the caller's buffer stays untouched and a large
// write needs at most 64 KiB extra.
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
    // A new key invalidates the cached block, which was built from the old table.
    m_blockIndex = -1;
    std::string h = SHA256Hex(key);
    for (int i = 0; i < 5; ++i) {
        // Each of five rounds hashes the previous hex digest with the decimal of i plus the key
        // length appended; for a 3-byte key the suffixes are "3" to "7". The round's 64 hex
        // characters become its 32 table bytes.
        h = SHA256Hex(h + std::to_string(static_cast<uint64_t>(i) + key.size()));
        for (int j = 0; j < 32; ++j)
            m_table[32 * i + j] = static_cast<uint8_t>((HexNibble(static_cast<unsigned char>(h[2 * j])) << 4) |
                                                       HexNibble(static_cast<unsigned char>(h[2 * j + 1])));
    }
}

void CFileEncryptor::ComputeBlock(uint32_t b) {
    // Block 0 traces as c=0, d=964%160=4, s=4, g=0, e=0, so it takes table entries 0, 4, 8 up to
    // 124; when d is 0 the stride falls back to b+1.
    uint32_t c = b / 5;
    uint32_t d = (2 * b + 964 - 5 * c) % 160;
    uint32_t s = d != 0 ? d : b + 1;
    uint32_t g = c % 159;
    uint32_t e = 32 * b + (c % 31);
    for (int j = 0; j < 32; ++j) {
        // Reducing before each use keeps the index inside the 160-entry table even as the stride
        // grows by g.
        e %= 160;
        m_block[j] = m_table[e];
        e += s;
        s += g;
    }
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
        // Only the low 32 bits of the offset feed the keystream; Read and Write keep positions
        // below kPositionLimit before calling here.
        uint32_t p = static_cast<uint32_t>(position + done);
        uint32_t b = p / 32;
        if (m_blockIndex != static_cast<int32_t>(b)) ComputeBlock(b);
        size_t offset = p % 32;
        // The work proceeds one block fragment at a time: 40 bytes from offset 30 split into runs
        // of 2, 32 and 6.
        size_t run = std::min(n - done, size_t(32) - offset);
        for (size_t i = 0; i < run; ++i) data[done + i] ^= m_block[offset + i];
        done += run;
    }
}

size_t CFileEncryptor::Read(void* buffer, size_t n) {
    // Without a key, nothing is read, so an unkeyed stream reads as empty.
    if (m_key.empty() || !buffer || n == 0 || !IsOpen()) return 0;
    if (m_position >= kPositionLimit) {
        LogRefused("read", m_position, n);
        return 0;
    }
    // Bytes beyond the 32-bit range cannot be unscrambled: stop at the limit.
    n = static_cast<size_t>(std::min<uint64_t>(n, kPositionLimit - m_position));
    size_t got = CppFile::Read(buffer, n);
    // Only the bytes actually read are unscrambled, at the offset they came from.
    XorFrom(m_position, static_cast<uint8_t*>(buffer), got);
    m_position += got;
    return got;
}

size_t CFileEncryptor::Write(const void* buffer, size_t n) {
    if (m_key.empty() || !buffer || n == 0 || !IsOpen()) return 0;
    // The position is clamped before subtracting, so the room left never underflows. At the limit
    // any nonzero write is refused whole rather than truncated.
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
        // After a short write, m_position has advanced only by what landed, so the next call's
        // keystream still lines up with the file.
        if (put < chunk) break;
    }
    return total;
}

bool CFileEncryptor::Close() {
    m_blockIndex = -1;
    // Resetting the offset makes a reopened file start at keystream offset 0.
    m_position = 0;
    return CppFile::Close();
}

bool CFileEncryptor::Seek(uint32_t position) {
    if (!IsOpen()) return false;
    if (!SeekFull(position)) return false;
    uint64_t pos = 0;
    // The offset is read back from the file instead of taken from the argument, so the keystream
    // follows wherever the seek actually landed.
    if (!TellFull(pos)) return false;
    m_position = pos;
    return true;
}
