/*
 * Converts between UTF-8 and UTF-16 through one strict decoder, DecodeUtf8, which IsValidUtf8 and
 * Utf8ToWideString both call run by run. Any malformed run makes the validator return false and
 * the converter return an empty string. WideToUtf8String pairs surrogates itself and encodes each
 * code point by hand. WipeString zeroes a string's bytes before emptying it.
 */
#include "util/TextConvert.h"

#include <cstdint>

namespace {
// Decodes one code point at text[i]; returns its length, 0 when malformed.
size_t DecodeUtf8(const std::string& text, size_t i, uint32_t& cp) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    size_t len;
    uint32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A lead byte whose sequence would run past the end counts as malformed, so nothing beyond the
    // string is read.
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = byte(i + k);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so the function returns
    // 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}
}  // namespace

bool IsValidUtf8(const std::string& text) {
    uint32_t cp;
    for (size_t i = 0; i < text.size();) {
        size_t n = DecodeUtf8(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::u16string Utf8ToWideString(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    uint32_t cp;
    for (size_t i = 0; i < text.size();) {
        size_t n = DecodeUtf8(text, i, cp);
        if (n == 0) return std::u16string();
        i += n;
        if (cp >= 0x10000) {
            // U+1F600: cp becomes 0xF600, giving a high half of 0xD800 + 0x3D = 0xD83D and a low
            // half of 0xDC00 + 0x200 = 0xDE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string WideToUtf8String(const std::u16string& wide) {
    std::string out;
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        uint32_t cp = wide[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) return std::string();
            // This reverses the split above: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600, and ++i skips the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::string();
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

void WipeString(std::string& text) {
    // Writes through a volatile pointer are observable, so the compiler may not drop them as dead
    // stores before clear().
    volatile char* p = text.empty() ? nullptr : &text[0];
    for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}
