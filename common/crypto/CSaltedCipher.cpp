/*
 * Enciphers and deciphers short texts by XOR with a hash of the key and a random salt.
 * SaltedEncrypt draws a salt and passes it to SaltedEncryptWithSalt, which builds the keystream
 * with KeyDigest, XORs through HexXor and wraps the body with JoinSalt. SaltedDecrypt reverses
 * this with SplitSalt, KeyDigest and UnhexXor. Intermediate key-derived and plain strings are
 * zeroed with Wipe.
 */
#include "crypto/CSaltedCipher.h"

#include <cstring>
#include <vector>

#include "crypto/CHexText.h"
#include "crypto/CMD5.h"
#include "crypto/CSHA256.h"
#include "platform/system/PlatformRandom.h"

const char* const kMethodSha256Salted = "sha256solted";
const char* const kMethodMd5Salted = "md5solted";

namespace {

const size_t kSaltDigits = 20;
const size_t kSaltHalf = 10;

enum class EMethod { Plain, Sha256, Md5, Unknown };

EMethod ParseMethod(const std::string& method) {
    // An empty method or "0" means values are stored as they are. Any other unrecognized name
    // becomes Unknown, which the encrypt paths turn into "" and decrypt turns into false.
    if (method.empty() || method == "0") return EMethod::Plain;
    if (method == kMethodSha256Salted) return EMethod::Sha256;
    if (method == kMethodMd5Salted) return EMethod::Md5;
    return EMethod::Unknown;
}

void Wipe(std::string& s) {
    // explicit_bzero zeroes the bytes in a way the compiler may not drop as a dead store, and only
    // then does clear empty the string.
    if (!s.empty()) explicit_bzero(&s[0], s.size());
    s.clear();
}

// c_str stops at the first zero byte, so "ab\0cd" becomes "ab".
std::string UpToZero(const std::string& s) { return std::string(s.c_str()); }

inline uint8_t ByteAt(const std::string& hex, size_t pos) {
    // Reads the two hex digits at pos as one byte, so "3c" gives 3*16+12 = 60. Callers check
    // IsHexBytes first, since DigitValue does not reject other characters.
    return uint8_t(CHexText::DigitValue(static_cast<unsigned char>(hex[pos])) << 4 |
                   CHexText::DigitValue(static_cast<unsigned char>(hex[pos + 1])));
}

// The hex digest of the key XORed with the salt bytes: the keystream of one stored value.
std::string KeyDigest(const std::string& key, const std::string& salt, EMethod method) {
    // The key text is mixed with the salt bytes. The hex digest then serves as the hex key of the
    // next HexXor: 64 digits (32 bytes) for SHA-256, or 32 digits (16 bytes) for MD5.
    std::string mixed = HexXor(key, salt);
    std::string digest = method == EMethod::Sha256 ? SHA256Hex(mixed) : MD5Hex(mixed);
    Wipe(mixed);
    return digest;
}

}  // namespace

std::string MakeSalt() {
    std::vector<uint8_t> bytes = RandomBytes(kSaltDigits / 2);
    if (bytes.empty()) return std::string();
    return CHexText::Encode(bytes.data(), bytes.size());
}

std::string HexXor(const std::string& text, const std::string& hexKey) {
    if (hexKey.empty() || !CHexText::IsHexBytes(hexKey)) return std::string();
    std::string out;
    out.reserve(text.size() * 2);
    size_t k = 0;
    for (unsigned char t : text) {
        // k steps two digits per text byte and wraps to 0 at the key's end, so a 3-byte key covers
        // text bytes 0,1,2,0,1,2.
        uint8_t x = t ^ ByteAt(hexKey, k);
        k += 2;
        if (k >= hexKey.size()) k = 0;
        out += CHexText::Encode(&x, 1);
    }
    return out;
}

std::string UnhexXor(const std::string& hexText, const std::string& hexKey) {
    if (hexKey.empty() || !CHexText::IsHexBytes(hexKey) || !CHexText::IsHexBytes(hexText)) return std::string();
    // Each two hex digits become one byte. The result is cut at the first zero byte, so a zero
    // produced by a wrong key or a damaged text ends the output early.
    std::string work(hexText.size() / 2, '\0');
    size_t k = 0;
    for (size_t i = 0; i < work.size(); ++i) {
        work[i] = char(ByteAt(hexText, 2 * i) ^ ByteAt(hexKey, k));
        k += 2;
        if (k >= hexKey.size()) k = 0;
    }
    std::string out = UpToZero(work);
    Wipe(work);
    return out;
}

std::string JoinSalt(const std::string& body, const std::string& salt) {
    return salt.substr(0, kSaltHalf) + body + (salt.size() > kSaltHalf ? salt.substr(kSaltHalf) : std::string());
}

void SplitSalt(const std::string& stored, std::string& body, std::string& salt) {
    salt = stored.substr(0, kSaltHalf);
    body.clear();
    if (stored.size() >= kSaltDigits + 1) {
        // A stored text of length L gives a body that starts at 10 and is L-20 long, and a salt
        // tail that starts at L-10. For 24 characters, the body is the 4 digits at 10..13 and the
        // tail is 14..23.
        body = stored.substr(kSaltHalf, stored.size() - kSaltDigits);
        salt += stored.substr(stored.size() - kSaltHalf);
    }
}

std::string SaltedEncryptWithSalt(const std::string& key, const std::string& plain, const std::string& method,
                                  const std::string& salt) {
    EMethod m = ParseMethod(method);
    if (m == EMethod::Plain) return UpToZero(plain);
    if (m == EMethod::Unknown) return std::string();
    if (salt.size() != kSaltDigits || !CHexText::IsHexBytes(salt)) return std::string();
    std::string digest = KeyDigest(key, salt, m);
    // Bytes after a zero byte could never be deciphered, so they are not stored either.
    std::string text = UpToZero(plain);
    std::string body = HexXor(text, digest);
    Wipe(text);
    Wipe(digest);
    return JoinSalt(body, salt);
}

std::string SaltedEncrypt(const std::string& key, const std::string& plain, const std::string& method) {
    EMethod m = ParseMethod(method);
    if (m == EMethod::Plain) return UpToZero(plain);
    if (m == EMethod::Unknown) return std::string();
    std::string salt = MakeSalt();
    if (salt.empty()) return std::string();
    return SaltedEncryptWithSalt(key, plain, method, salt);
}

bool SaltedDecrypt(const std::string& key, const std::string& stored, const std::string& method, std::string& out) {
    EMethod m = ParseMethod(method);
    if (m == EMethod::Plain) {
        out = UpToZero(stored);
        return true;
    }
    if (m == EMethod::Unknown) {
        out.clear();
        return false;
    }
    if (stored.empty()) return false;
    std::string body, salt;
    SplitSalt(stored, body, salt);
    // Too short, odd length or a non-hex character: no value was ever stored like this.
    if (body.empty() || !CHexText::IsHexBytes(body) || !CHexText::IsHexBytes(salt)) {
        out.clear();
        return false;
    }
    std::string digest = KeyDigest(key, salt, m);
    out = UnhexXor(body, digest);
    Wipe(digest);
    return !out.empty();
}
