#pragma once
// Fakes for the schedule and block tests: the synchroniser side of a schedule
// and the instance side of a block.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "../common/LogCapture.h"
#include "content/CMediaItem.h"
#include "content/IFileReloader.h"
#include "content/IItemStartListener.h"
#include "content/IPlaybackContext.h"
#include "content/IScheduleResources.h"
#include "log/CLogger.h"

class FakeScheduleOwner : public IScheduleResources {
public:
    FakeScheduleOwner() : capture(logger) {}
    CLogger* GetLogger() override { return &logger; }
    IPlaybackContext* GetPlaybackContext() override { return host; }
    PlaylistRegistry& GetPlaylistRegistry() override { return registry; }

    CLogger logger;
    LogCapture capture;
    PlaylistRegistry registry;
    IPlaybackContext* host = nullptr;
};

// Sets TZ for one scope and restores the previous value.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (old) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

// Left-channel amplitude of one frequency over [fromMs, toMs) of a stereo 16-bit capture
// at `rate`; -1 when the span is not inside the capture.
inline double ToneAmplitude(const std::vector<int16_t>& pcm, double hz, int64_t fromMs, int64_t toMs,
                            int rate = 44100) {
    const int64_t first = fromMs * rate / 1000, last = toMs * rate / 1000;
    if (first < 0 || last * 2 > static_cast<int64_t>(pcm.size()) || last <= first) return -1;
    const double w = 2 * M_PI * hz / rate;
    double re = 0, im = 0;
    for (int64_t i = first; i < last; ++i) {
        re += pcm[2 * i] * std::cos(w * (i - first));
        im -= pcm[2 * i] * std::sin(w * (i - first));
    }
    return 2 * std::sqrt(re * re + im * im) / static_cast<double>(last - first);
}
