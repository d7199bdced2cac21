#pragma once
// Timing helper shared by the benchmark programs.
#include <algorithm>
#include <chrono>
#include <functional>

// Best of `rounds` timings of `runs` calls, in microseconds per call.
inline double BestMicros(int rounds, int runs, const std::function<void()>& work) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i) work();
        double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / runs;
        best = std::min(best, us);
    }
    return best;
}
