#pragma once
// UTF-8 is the text of the whole program; UTF-16 exists only where an interface wants it.
#include <string>

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(const std::string& text);
// UTF-16 form of a UTF-8 text; empty when the input is not valid UTF-8.
std::u16string Utf8ToWideString(const std::string& text);
// UTF-8 form of a UTF-16 text; "" when it holds an unpaired surrogate.
std::string WideToUtf8String(const std::u16string& wide);
// Overwrites the text's bytes with zeros, then empties it.
void WipeString(std::string& text);
