#pragma once
// Fakes for the schedule and block tests: the synchroniser side of a schedule
// and the instance side of a block.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "../common/LogCapture.h"
#include "CLogger.h"
#include "CMediaItem.h"
#include "IPlaybackContext.h"
#include "IFileReloader.h"
#include "IItemStartListener.h"
#include "IScheduleOwner.h"

class FakeScheduleOwner : public IScheduleOwner {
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
