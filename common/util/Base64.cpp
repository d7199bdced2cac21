/*
 * Encodes bytes as base64 and decodes strict base64 back. Both directions share one alphabet, and
 * a 256-entry reverse table maps each byte back to its 6-bit value.
 */
#include "util/Base64.h"

#include <cstdint>

namespace {
// A character's position here is its 6-bit value.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, -1 for everything else (indexed by unsigned byte).
int8_t Decode6(unsigned char c) {
    // Built once, on the first call; bytes outside the alphabet stay -1.
    static const struct Table {
        int8_t v[256];
        Table() {
            for (int i = 0; i < 256; ++i) v[i] = -1;
            for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
        }
    } table;
    return table.v[c];
}
}  // namespace

std::string Base64Encode(const void* data, size_t length) {
    if (!data) return std::string();
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::string out;
    // Four characters per started group of three bytes: 5 bytes reserve 8.
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    // Three bytes are packed into 24 bits and read out as four 6-bit indices, high bits first.
    for (; i + 3 <= length; i += 3) {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // With one leftover byte, its 8 bits give two characters and the 4 low bits of the second are
    // zero. "==" stands for the rest.
    if (length - i == 1) {
        uint32_t v = uint32_t(p[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (length - i == 2) {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string Base64Encode(const std::string& data) { return Base64Encode(data.data(), data.size()); }

size_t Base64DecodedLength(const std::string& text) {
    size_t n = text.size();
    // Looks only at the last full group's final two characters: 8 characters ending in "==" give 6
    // - 2 = 4 bytes.
    if (n < 4) return 0;
    size_t groups = n / 4;
    size_t end = groups * 4;
    size_t len = 3 * groups;
    if (text[end - 1] == '=') --len;
    if (text[end - 2] == '=') --len;
    return len;
}

bool Base64Decode(const std::string& text, std::string& out) {
    out.clear();
    size_t n = text.size();
    if (n % 4 != 0) return false;
    std::string result;
    result.reserve(n / 4 * 3);
    for (size_t i = 0; i < n; i += 4) {
        // Padding is allowed only in the last group. A '=' elsewhere reaches Decode6 and fails.
        bool last = i + 4 == n;
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        int8_t v[4] = {0, 0, 0, 0};
        // Padded slots keep 0, so they add no bits.
        for (int k = 0; k < 4 - pad; ++k) {
            v[k] = Decode6(static_cast<unsigned char>(text[i + k]));
            if (v[k] < 0) return false;  // includes a "=" anywhere but the end
        }
        uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        // Two pads leave 12 bits, of which 8 are used. Any set bit in the other 4 makes the text
        // non-canonical.
        if (pad == 2 && (bits & 0xFFFF) != 0) return false;  // unused bits must be zero
        if (pad == 1 && (bits & 0xFF) != 0) return false;
        result += static_cast<char>(bits >> 16);
        if (pad < 2) result += static_cast<char>((bits >> 8) & 0xFF);
        if (pad < 1) result += static_cast<char>(bits & 0xFF);
    }
    // The result is built aside, so every failure above leaves `out` as cleared at the start.
    out.swap(result);
    return true;
}
