/*
 * Writes bytes as lower-case hex text, and reads or checks hex digits. IsHexBytes accepts a text
 * only when its length is even and IsDigit passes every character.
 */
#include "crypto/CHexText.h"

std::string CHexText::Encode(const void* bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    std::string out(n * 2, '\0');
    for (size_t i = 0; i < n; ++i) {
        // The high nibble indexes the digit table first, so the byte 0x3c becomes "3c".
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 0x0f];
    }
    return out;
}

int CHexText::DigitValue(unsigned char c) {
    if (c >= 97) return c - 87;
    if (c >= 65) return c - 55;
    if (c >= 48) return c - 48;
    return c;
}

bool CHexText::IsDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool CHexText::IsHexBytes(const std::string& text) {
    if (text.size() % 2 != 0) return false;
    for (char c : text)
        if (!IsDigit(static_cast<unsigned char>(c))) return false;
    return true;
}
