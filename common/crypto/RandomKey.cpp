/*
 * Builds a media key by drawing random bytes in batches of 32 and mapping each kept byte onto the
 * alphabet, until 16 characters exist.
 */
#include "crypto/RandomKey.h"

#include <cstdint>

#include "platform/system/PlatformRandom.h"

const char kMediaKeyAlphabet[] =
    "!@#$%^&*()'\"\\/|?,.;:<>_+-="
    "abcdefghijklmnopqrstuvwxyz"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "01234567890";
static_assert(sizeof(kMediaKeyAlphabet) - 1 == kMediaKeyAlphabetSize, "alphabet size");

std::string GenerateRandomKey() {
    // Bytes at or above 2 * 89 are dropped so that every index is equally likely.
    const unsigned limit = 2 * kMediaKeyAlphabetSize;
    std::string key;
    while (key.size() < kMediaKeyLength) {
        uint8_t bytes[32];
        // A failed draw returns "" at once, so a partly built key never leaves this function.
        if (!RandomBytes(bytes, sizeof bytes)) return std::string();
        for (uint8_t b : bytes) {
            if (b >= limit) continue;
            // For example, byte 100 gives index 11 and byte 177 gives index 88.
            key += kMediaKeyAlphabet[b % kMediaKeyAlphabetSize];
            if (key.size() == kMediaKeyLength) break;
        }
    }
    return key;
}
