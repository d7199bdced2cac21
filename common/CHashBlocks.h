#pragma once
// Cuts a message into the 64-byte blocks that MD5, SHA-1 and SHA-256 compress.
#include <cstddef>
#include <cstdint>
#include <cstring>

class CHashBlocks {
public:
    static const size_t kBlockSize = 64;

    // Adds `n` bytes to a partial block of `used` bytes in `buffer`, calling transform(blocks, count)
    // for every completed block (whole blocks straight from the caller's memory). Returns the number
    // of bytes left in `buffer`.
    template <class Transform>
    static size_t Feed(uint8_t* buffer, size_t used, const void* bytes, size_t n, Transform&& transform) {
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        if (used > 0) {
            size_t take = kBlockSize - used < n ? kBlockSize - used : n;
            memcpy(buffer + used, p, take);
            p += take;
            n -= take;
            used += take;
            if (used < kBlockSize) return used;
            transform(buffer, 1);
        }
        if (n >= kBlockSize) {
            transform(p, n / kBlockSize);
            p += n - n % kBlockSize;
            n %= kBlockSize;
        }
        if (n > 0) memcpy(buffer, p, n);
        return n;
    }
};
