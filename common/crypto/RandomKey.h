#pragma once
// Per-file keys of scrambled media files.
#include <string>

// The 89 characters a media key is drawn from (the digit 0 appears twice).
extern const char kMediaKeyAlphabet[];
constexpr size_t kMediaKeyAlphabetSize = 89;
constexpr size_t kMediaKeyLength = 16;

// 16 characters of the alphabet, drawn from the kernel's random source; "" only when that
// source cannot be used (a predictable key is worse than none: the download then fails).
std::string GenerateRandomKey();
