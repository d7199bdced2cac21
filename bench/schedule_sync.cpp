// Cost and precision of the schedule synchroniser.
//  schedule_sync_tick: one synchroniser tick with 100 listed schedules and nothing due (no
//                      request, no download, an idle update queue), against one tick of an
//                      instance that has no account (the least a main-loop pass does per instance).
//  schedule_sync_handover_error: how late, in server ms, a schedule reaches the block queue
//                      after the instant it is due (one minute before its day), ticked like the
//                      main loop (1 ms sleep per pass), against the length of one such pass.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "../tests/support/TestProcess.h"
#include "app/CApplication.h"
#include "content/CSchedule.h"
#include "instance/CPlayerInstance.h"
#include "platform/event/CEventLoop.h"
#include "platform/system/PlatformTime.h"
#include "sync/CScheduleSync.h"
#include "sync/IBlockQueue.h"
#include "sync/IScheduleStore.h"
#include "time/Clock.h"
#include "util/CIniFile.h"

namespace {

// Storage holding complete schedules (no blocks); downloads never run here.
struct ListedStore : IScheduleStore {
    std::vector<int64_t> dates;
    bool ListSchedules(IScheduleResources* owner, int64_t, std::vector<std::shared_ptr<CSchedule>>& out) override {
        for (size_t i = 0; i < dates.size(); ++i) {
            std::shared_ptr<CSchedule> schedule;
            CSchedule::Create(dates[i], true, "s" + std::to_string(i), "h", owner, schedule);
            out.push_back(std::move(schedule));
        }
        return true;
    }
    bool LoadScheduleBlocks(CSchedule*) override { return true; }
    bool SelectScheduleInfo(IScheduleResources*, int64_t, std::shared_ptr<CSchedule>&) override { return false; }
    bool DownloadSchedule(CSchedule*) override { return false; }
    void CancelScheduleDownload(CSchedule*) override {}
    bool DownloadBlock(CScheduleBlock*, bool) override { return false; }
    bool IsBlockDownloadFinished(CScheduleBlock*) override { return false; }
    void ResetBlockDownload(CScheduleBlock*) override {}
};

struct TimingQueue : IBlockQueue {
    int64_t handedAt = 0;  // server ms of the last hand-over
    void Reschedule(CSchedule*) override { handedAt = ServerNowMs(); }
    void ReloadPlaylist(CScheduleBlock*) override {}
    std::string GetCurrentBlockId() override { return ""; }
    void ClearUpcomingLists() override {}
    void Clear() override {}
};

CPlayerInstance* MakeInstance(const std::string& dir, const std::string& name, bool withAccount, CApplication* app,
                              CIniFile& ini) {
    std::string data = dir + "/" + name;
    (void)system(("mkdir -p '" + data + "'").c_str());
    if (withAccount)
        (void)system(("sqlite3 '" + data +
                      "/configs.db' \"CREATE TABLE configs(\\`group\\` TEXT, name TEXT, "
                      "value TEXT, UNIQUE(\\`group\\`, name)); INSERT INTO configs VALUES('auth','identity','x'),"
                      "('auth','token','0123456789abcdefghijklmnopqrstuvwxyzABCDEF'),('time','timezone','UTC');\"")
                         .c_str());
    return new CPlayerInstance(name, app, true, data, ini);
}

// Ticks until no request is under way, so later ticks find nothing due.
void Settle(CEventLoop& loop, CScheduleSync* sync, int64_t now) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        sync->Tick(now);
        loop.RunOnce(1);
    } while (sync->HasRunningRequest() && std::chrono::steady_clock::now() < deadline);
    sync->Tick(now);
}

}  // namespace

int main() {
    std::string dir = MakeTempDir("bench-sync");
    // A closed port: requests fail at once and nothing waits on the network.
    WriteWholeFile(dir + "/cfg.ini", "[CFG]\nhostname=127.0.0.1:1\nbase_uri=/api/\nlog_level=ERROR\n");
    CIniFile ini;
    ini.Load(dir + "/cfg.ini");
    CApplication app(false);

    CPlayerInstance* idle = MakeInstance(dir, "idle", false, &app, ini);
    CPlayerInstance* busy = MakeInstance(dir, "busy", true, &app, ini);
    ListedStore store;
    TimingQueue queue;
    int64_t today = ServerNowMs() / 1000;
    for (int i = 0; i < 100; ++i) store.dates.push_back(today + 86400LL * (i + 2));
    CScheduleSync* sync = busy->GetScheduleSync();
    sync->Stop();
    sync->SetStore(&store);
    sync->Start(&queue);
    int64_t now = MonotonicMs();
    Settle(app.GetEventLoop(), sync, now);

    const int passes = 200000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < passes; ++i) sync->Tick(now);
    double oursUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / passes;
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < passes; ++i) idle->StepPlayback(static_cast<uint64_t>(now));
    double refUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / passes;
    printf(
        "schedule_sync_tick: %.3f (ours %.3f us per tick with 100 schedules, reference %.3f us per idle "
        "instance playback step)\n",
        oursUs / refUs, oursUs, refUs);

    // Hand-over precision: a schedule due a few hundred ms from now, handed over by the
    // synchroniser's own timer while the loop runs.
    const int trials = 5;
    double errorSum = 0, passSum = 0;
    int passCount = 0;
    for (int trial = 0; trial < trials; ++trial) {
        int64_t date = (ServerNowMs() + CScheduleSync::kHandOverLeadMs + 1300) / 1000;
        int64_t due = date * 1000 - CScheduleSync::kHandOverLeadMs;
        store.dates = {date};
        sync->Stop();
        sync->Start(&queue);
        Settle(app.GetEventLoop(), sync, MonotonicMs());
        queue.handedAt = 0;
        auto last = std::chrono::steady_clock::now();
        while (queue.handedAt == 0 && ServerNowMs() < due + 5000) {
            app.GetEventLoop().RunOnce(1);
            auto t = std::chrono::steady_clock::now();
            passSum += std::chrono::duration<double, std::milli>(t - last).count();
            ++passCount;
            last = t;
        }
        errorSum += static_cast<double>(queue.handedAt - due);
    }
    double errorMs = errorSum / trials, passMs = passSum / passCount;
    printf(
        "schedule_sync_handover_error: %.3f (ours %.3f server ms late on average, reference %.3f ms per "
        "main-loop pass)\n",
        errorMs / passMs, errorMs, passMs);

    idle->Stop();
    delete idle;
    busy->Stop();
    delete busy;
    (void)system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
