#pragma once
// A small harness for benchmarks that compare our code with a reference in the same run:
// each side runs in alternation several times and the best time counts, which keeps
// noise from one side's turn out of the ratio.
#include <chrono>
#include <cstdio>
#include <functional>

namespace benchratio {

// Best wall time in seconds of `rounds` alternating runs of each side.
inline void BestOf(int rounds, const std::function<void()>& ours, const std::function<void()>& reference,
                   double& oursSeconds, double& referenceSeconds) {
    oursSeconds = referenceSeconds = 1e30;
    for (int i = 0; i < rounds; ++i) {
        for (int side = 0; side < 2; ++side) {
            auto start = std::chrono::steady_clock::now();
            (side == 0 ? ours : reference)();
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            double& best = side == 0 ? oursSeconds : referenceSeconds;
            if (s < best) best = s;
        }
    }
}

// Prints "name: ratio (ours X, reference Y)".
inline void Print(const char* name, double ratio, double ours, double reference, const char* unit) {
    std::printf("%s: %.2f (ours %.3f %s, reference %.3f %s)\n", name, ratio, ours, unit, reference, unit);
}

}  // namespace benchratio
