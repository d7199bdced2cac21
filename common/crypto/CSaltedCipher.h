#pragma once
// The salted, keyed, reversible text cipher that keeps passwords and tokens unreadable in
// configuration, in memory and on the local control channel. It hides values; it does not resist
// analysis, and it has no integrity check: a wrong key or a damaged text deciphers to other bytes,
// which is reported as success whenever they are not empty. Every program that reads or writes
// such values must produce this format byte for byte, so nothing here may change.
//
// Stored text: 20 + 2*n lower-case hex digits for n plain bytes. The 10-byte salt (20 hex digits)
// is split around the body: salt[0..10) + body + salt[10..20). The body is the plain text XORed
// with the hash (hex, then read back as bytes) of the key XORed with the salt bytes.
#include <string>

// Method names as they are stored beside enciphered values (spelling included).
extern const char* const kMethodSha256Salted;  // "sha256solted"
extern const char* const kMethodMd5Salted;     // "md5solted"

// 20 lower-case hex digits (10 random bytes); "" only when the system has no random source.
std::string MakeSalt();
// Each byte of `text` XORed with the bytes of `hexKey`, cycling, as hex. "" when the key is
// empty or is not an even-length hex text.
std::string HexXor(const std::string& text, const std::string& hexKey);
// Reverse of HexXor: the bytes up to the first zero byte. "" when either text is not an
// even-length hex text or the key is empty.
std::string UnhexXor(const std::string& hexText, const std::string& hexKey);
// First 10 characters of the salt, the body, the rest of the salt.
std::string JoinSalt(const std::string& body, const std::string& salt);
// Inverse of JoinSalt; the body is empty for a text shorter than 21 characters.
void SplitSalt(const std::string& stored, std::string& body, std::string& salt);

// Method "sha256solted" or "md5solted": the stored text with a fresh salt. The plain text counts
// up to its first zero byte. Method "" or "0": the plain text as it is. Any other method: "".
std::string SaltedEncrypt(const std::string& key, const std::string& plain, const std::string& method);
// The same with a given salt (20 hex digits; "" for any other salt), for reproducible texts.
std::string SaltedEncryptWithSalt(const std::string& key, const std::string& plain, const std::string& method,
                                  const std::string& salt);
// Deciphers `stored` into `out`; true when the result is not empty. An empty `stored` gives false
// and leaves `out` as it was; a malformed text (non-hex, odd length, shorter than 21 characters),
// a wrong method or an empty result gives false with `out` empty. Method "" or "0": `out` is
// `stored` up to its first zero byte, true.
bool SaltedDecrypt(const std::string& key, const std::string& stored, const std::string& method, std::string& out);
