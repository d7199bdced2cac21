#pragma once
// Test doubles for the mixer: a settable clock and PCM sources of known content.
#include "IDataReader.h"
#include "IMediaClock.h"

#include <atomic>
#include <cstdint>
#include <algorithm>
#include <cstring>

class CFakeClock : public IMediaClock {
public:
    uint64_t MonotonicMs() override { return ms.load(); }
    int64_t ServerNowMs() override { return 1700000000000LL + static_cast<int64_t>(ms.load()); }
    int64_t NowUtcSeconds() override { return ServerNowMs() / 1000; }
    std::atomic<uint64_t> ms{1000000};
};

// Stereo 16-bit frames. In ramp mode frame n carries n: the low 15 bits on the left,
// the rest on the right, so every output frame tells which source frame it was.
// In constant mode every frame is (left, right).
class CTestReader final : public IDataReader {
public:
    static CTestReader* Ramp(int64_t frames) { return new CTestReader(frames, true, 0, 0); }
    static CTestReader* Constant(int64_t frames, int16_t left, int16_t right) {
        return new CTestReader(frames, false, left, right);
    }

    long AddRef() override { return ++refs; }
    long Release() override {
        long n = --refs;
        if (n == 0) delete this;
        return n;
    }
    bool IsFinished() override { return total >= 0 && produced.load() >= total; }
    int32_t Read(uint8_t* buffer, int32_t len) override {
        if (starving.load()) return 0;
        int64_t want = len / 4;
        if (total >= 0) want = std::min<int64_t>(want, total - produced.load());
        int16_t* out = reinterpret_cast<int16_t*>(buffer);
        for (int64_t i = 0; i < want; ++i) {
            int64_t n = produced.load() + i;
            out[2 * i] = ramp ? static_cast<int16_t>(n & 0x7FFF) : left;
            out[2 * i + 1] = ramp ? static_cast<int16_t>(n >> 15) : right;
        }
        produced += want;
        return static_cast<int32_t>(want * 4);
    }
    void Stop() override { stopped = true; }

    static int64_t FrameIndex(int16_t left, int16_t right) { return (static_cast<int64_t>(right) << 15) | left; }

    std::atomic<long> refs{1};
    std::atomic<int64_t> produced{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> starving{false};
    const int64_t total;

private:
    CTestReader(int64_t frames, bool isRamp, int16_t l, int16_t r) : total(frames), ramp(isRamp), left(l), right(r) {}
    ~CTestReader() = default;
    const bool ramp;
    const int16_t left;
    const int16_t right;
};
