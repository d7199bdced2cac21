#pragma once
#include <cstdint>

// CPU time the calling thread has used, in microseconds.
uint64_t GetThreadCpuMicros();
