#pragma once
#include <cstdint>

// Suspends the calling thread for the given milliseconds.
void Sleep(uint32_t milliseconds);
// Monotonic milliseconds since an arbitrary start (CLOCK_MONOTONIC).
uint64_t GetMonotonicMs();
