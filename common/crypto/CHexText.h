#pragma once
// Lower-case hex text of bytes, and the lenient hex-digit reading that stored values rely on.
#include <cstddef>
#include <cstdint>
#include <string>

class CHexText {
public:
    // Two lower-case digits per byte, most significant nibble first.
    static std::string Encode(const void* bytes, size_t n);
    // The value of a hex digit as the stored formats read it: 0-15 for hex digits of either case.
    // Other characters give other values (codes >= 97 minus 87, 65-96 minus 55, 48-64 minus 48,
    // below 48 themselves); callers that must reject them check IsDigit first.
    static int DigitValue(unsigned char c);
    static bool IsDigit(unsigned char c);
    // True for an even-length text of hex digits only (the empty text included).
    static bool IsHexBytes(const std::string& text);
};
