#pragma once
// Keeps an instance's storage from growing for ever: unused schedules and playlists,
// unreferenced media files (one every 3000 ms) and old sent history, one phase per run.
// Once attached to a loop it runs from a timer of its own while it is on.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "time/CDueTimer.h"

class CEventLoop;
class CLogger;
class CStorageDB;

class CStorageCollector {
public:
    static constexpr int64_t kPeriodMs = 60000;
    static constexpr int64_t kFilePeriodMs = 3000;
    static constexpr int64_t kHistoryAgeSec = 864000;

    // `storage` and `mediaDirectory` follow the instance's current storage; `serverTimeConfirmed`
    // says whether the server clock has been confirmed by a "gettime" reply in this run;
    // `serverNowMs` is the server-corrected wall clock.
    CStorageCollector(CLogger& logger, std::function<CStorageDB*()> storage,
                      std::function<std::string()> mediaDirectory, std::function<bool()> serverTimeConfirmed,
                      std::function<int64_t()> serverNowMs);
    void Tick(int64_t now);
    bool DeleteUnusedFile();
    int GetPhase() const { return m_phase; }
    int64_t GetPeriod() const { return m_period; }
    // Milliseconds from `now` until the next Tick does work.
    int64_t DueIn(int64_t now) const { return m_lastRun + m_period + 1 > now ? m_lastRun + m_period + 1 - now : 0; }
    void AttachLoop(CEventLoop& loop) { m_due.Attach(loop); }
    // On while the instance runs with a login or a token (off paused, stopped or logged out).
    void SetActive(bool active) { m_due.Enable(active); }
    size_t GetWaitingCount() const { return m_waiting.size(); }

private:
    CLogger& m_logger;
    std::function<CStorageDB*()> m_storage;
    std::function<std::string()> m_mediaDirectory;
    std::function<bool()> m_serverTimeConfirmed;
    std::function<int64_t()> m_serverNowMs;
    int64_t m_lastRun = 0;
    int64_t m_period = kPeriodMs;
    std::vector<std::string> m_waiting;
    int m_phase = 0;
    void Step();
    CDueTimer m_due{[this] { Step(); }};
};
