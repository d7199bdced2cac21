#pragma once
// Standard base64 (RFC 4648, alphabet A-Z a-z 0-9 + /, "=" padding).
#include <cstddef>
#include <string>

// 4 * ceil(n / 3) characters.
std::string Base64Encode(const void* data, size_t length);
std::string Base64Encode(const std::string& data);
// Decodes canonical base64 only: a length that is a multiple of 4, alphabet characters,
// at most two "=" and only at the end, and zero bits in the unused tail. Anything else
// (blanks and line breaks included) is rejected: false, and `out` is left empty.
bool Base64Decode(const std::string& text, std::string& out);
// Bytes that a well-formed text decodes to: 3 per group of 4, less its padding; 0 below 4.
size_t Base64DecodedLength(const std::string& text);
