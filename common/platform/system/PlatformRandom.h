#pragma once
// Random bytes from the kernel (getrandom), for salts and media keys.
#include <cstddef>
#include <cstdint>
#include <vector>

// Fills `buffer` with `n` random bytes. False only when the kernel source cannot be used at all;
// the buffer contents are then unspecified and must not be used.
bool RandomBytes(void* buffer, size_t n);
// `n` random bytes; an empty vector (for n > 0) means the kernel source failed.
std::vector<uint8_t> RandomBytes(size_t n);
