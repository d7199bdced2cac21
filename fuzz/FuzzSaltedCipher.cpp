// The salted cipher of stored and sent credentials: deciphering any text, and a round trip.
#include <cstdint>
#include <string>

#include "crypto/CSaltedCipher.h"

// The low bit of the first byte picks one of two method names and the rest is the text.
// Deciphering under that method and under an empty name, and salt splitting, need only not crash.
// Text up to its first NUL must then survive a round trip with a fixed salt.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* method = (data[0] & 1) ? "sha256solted" : "md5solted";
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string out;
    SaltedDecrypt("fuzz-key", text, method, out);
    SaltedDecrypt("fuzz-key", text, "", out);
    SplitSalt(text, out, out);
    const std::string plain = text.substr(0, text.find('\0'));
    const std::string stored = SaltedEncryptWithSalt("fuzz-key", plain, method, "0123456789abcdef0123");
    std::string back;
    if (!plain.empty() && (!SaltedDecrypt("fuzz-key", stored, method, back) || back != plain)) __builtin_trap();
    return 0;
}
