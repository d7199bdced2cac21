#pragma once
// Test doubles for the mixer: a settable clock and PCM sources of known content.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "clock/IMediaClock.h"
#include "sound/IDataReader.h"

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

// ---- Fixtures and measurements shared by the decoder and device tests ----
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "../common/LogCapture.h"
#include "decode/IDecoderEvents.h"
#include "log/CLogger.h"

// A temporary directory removed with its files at the end of the test.
class CTempDir {
public:
    CTempDir() {
        char templ[] = "/tmp/md_media_XXXXXX";
        const char* made = mkdtemp(templ);
        path = made ? made : "";
    }
    ~CTempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

inline int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<int16_t> ToSamples(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// Measurements over one channel of interleaved 16-bit stereo, on the span that is not silent.
struct ToneStats {
    double seconds = 0;
    double rms = 0;
    double frequency = 0;
    size_t first = 0;
};

inline ToneStats MeasureTone(const std::vector<int16_t>& stereo, int rate, int channel = 0, int threshold = 30) {
    ToneStats st;
    size_t frames = stereo.size() / 2;
    size_t first = frames, last = 0;
    for (size_t f = 0; f < frames; ++f) {
        if (std::abs(stereo[2 * f + channel]) > threshold) {
            if (first == frames) first = f;
            last = f;
        }
    }
    if (first == frames) return st;
    st.first = first;
    size_t n = last - first + 1;
    st.seconds = static_cast<double>(n) / rate;
    double sum = 0;
    int crossings = 0;
    for (size_t f = first; f <= last; ++f) {
        double v = stereo[2 * f + channel] / 32768.0;
        sum += v * v;
        if (f > first && stereo[2 * (f - 1) + channel] < 0 && stereo[2 * f + channel] >= 0) ++crossings;
    }
    st.rms = std::sqrt(sum / n);
    st.frequency = crossings / st.seconds;
    return st;
}

inline double Db(double ratio) { return 20.0 * std::log10(ratio); }

// Collects log lines in memory.
using CMemoryRecorder = LogLines;

// An owning player instance as the decoder sees it: logger, journal and video flag.
class CFakeOwner : public IDecoderEvents {
public:
    CFakeOwner() { logger.AddRecorder(&recorder); }
    CLogger* GetLogger() override { return &logger; }
    void AddJournalEvent(const std::string& event, const std::string& detail) override {
        std::lock_guard<std::mutex> lock(m_lock);
        journal.push_back(event + ":" + detail);
    }
    void SetVideoContent(bool hasVideo) override { video = hasVideo; }
    std::vector<std::string> Journal() {
        std::lock_guard<std::mutex> lock(m_lock);
        return journal;
    }

    std::atomic<bool> video{false};
    CMemoryRecorder recorder;
    CLogger logger;

private:
    std::mutex m_lock;
    std::vector<std::string> journal;
};

#include "crypto/CFileEncryptor.h"

// Writes `plain` scrambled with `key` to `scrambled`, as downloads store media files.
inline bool ScrambleFile(const std::string& plain, const std::string& scrambled, const std::string& key) {
    std::vector<uint8_t> bytes = ReadAll(plain);
    CFileEncryptor out;
    if (bytes.empty() || !out.OpenWrite(scrambled, key)) return false;
    return out.Write(bytes.data(), bytes.size()) == bytes.size() && out.Close();
}

// ---- The mixer pulled by the test, buffer by buffer, on the fake clock ----
#include <functional>
#include <memory>

#include "../support/WaitFor.h"
#include "decode/CFileDecoder.h"
#include "sound/CAudioOutput.h"

// Stands in for the device callback: each step gives the caller the server time of the next
// buffer, mixes that buffer and moves the fake clock on by its length, so the mixer's clock and
// the time the caller works with are one clock and what sounds when is exact in samples,
// whatever the machine's load. Decoders decode on their own threads: before the caller's update
// and before each pull the step waits, through each tracked decoder's own state, until the
// mixer will find a whole buffer in its ring, or the decoder has ended or been told to stop.
// Tracked decoders produce stereo 16-bit PCM at the output's rate.
class CSteppedMixer {
public:
    explicit CSteppedMixer(CLogger* logger = nullptr, int rate = 44100, int bufferMs = 100) : output(logger, &clock) {
        AudioDeviceSettings s;
        s.sampleRate = rate;
        s.samplesPerBuffer = static_cast<uint16_t>(rate * bufferMs / 1000);
        output.Configure(s);
        m_bufferMs = bufferMs;
        m_startServerMs = clock.ServerNowMs();
    }

    // A decoder the mixer may read from: call as soon as it is made.
    void Track(const std::shared_ptr<CFileDecoder>& decoder) { m_decoders.push_back(decoder); }

    int64_t ServerNowMs() { return clock.ServerNowMs(); }
    int Rate() const { return output.GetFrequency(); }
    // Where a server time falls in the mix, in frames and in ms from its start.
    int64_t FrameOf(int64_t serverMs) const { return (serverMs - m_startServerMs) * Rate() / 1000; }
    int64_t MsOf(int64_t serverMs) const { return serverMs - m_startServerMs; }
    size_t Frames() const { return pcm.size() / 2; }

    // One buffer; `update` runs first with the buffer's server time. False when a decoder hung.
    bool Step(const std::function<void(int64_t)>& update = nullptr) {
        if (!AwaitDecoders()) return false;
        if (update) {
            update(clock.ServerNowMs());
            if (!AwaitDecoders()) return false;
        }
        const size_t frames = static_cast<size_t>(output.GetSamplesPerBuffer());
        std::vector<int16_t> buffer(frames * static_cast<size_t>(output.GetChannels()));
        output.Mix(reinterpret_cast<uint8_t*>(buffer.data()), static_cast<int>(buffer.size() * 2));
        pcm.insert(pcm.end(), buffer.begin(), buffer.end());
        clock.ms += static_cast<uint64_t>(m_bufferMs);
        DropEnded();
        return true;
    }
    // Steps until the clock reaches `serverMs`.
    bool RunUntil(int64_t serverMs, const std::function<void(int64_t)>& update = nullptr) {
        while (clock.ServerNowMs() < serverMs)
            if (!Step(update)) return false;
        return true;
    }
    // Lets go of what the mixer has ended, as the service loop does on its tick, and forgets
    // tracked decoders that are gone or told to stop.
    void DropEnded() {
        output.DropEndedSources();
        m_decoders.erase(std::remove_if(m_decoders.begin(), m_decoders.end(),
                                        [](const std::weak_ptr<CFileDecoder>& w) {
                                            auto d = w.lock();
                                            return !d || d->IsStopRequested();
                                        }),
                         m_decoders.end());
    }
    // Gives every source back.
    void Clear() {
        output.ClearChannels();
        DropEnded();
    }

    CFakeClock clock;
    CAudioOutput output;
    std::vector<int16_t> pcm;  // interleaved stereo, from the first step on

private:
    bool Ready(CFileDecoder* d) const {
        const uint32_t buffer = static_cast<uint32_t>(output.GetSamplesPerBuffer()) * 4;
        return d->IsStopRequested() || d->IsIdle() || d->RingUsed() >= buffer;
    }
    bool AwaitDecoders() {
        return WaitFor([this] {
            for (const auto& w : m_decoders) {
                auto d = w.lock();
                if (d && !Ready(d.get())) return false;
            }
            return true;
        });
    }

    int m_bufferMs = 100;
    int64_t m_startServerMs = 0;
    std::vector<std::weak_ptr<CFileDecoder>> m_decoders;
};
