// The handlers of the content server's replies, run against a real player instance (its
// storage and configuration in a scratch folder; the server address leads nowhere). The first
// byte picks the handler, the rest is the reply body.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/CApplication.h"
#include "content/CSchedule.h"
#include "instance/CPlayerInstance.h"
#include "sync/CScheduleSync.h"
#include "time/Clock.h"
#include "util/CIniFile.h"

namespace {
struct Fixture {
    Fixture() {
        char pattern[] = "/tmp/fuzz-replies-XXXXXX";
        dir = mkdtemp(pattern);
        const std::string cfg = dir + "/cfg.ini";
        if (FILE* f = std::fopen(cfg.c_str(), "w")) {
            std::fputs("[CFG]\nhostname=127.0.0.1:9\nbase_uri=/api/\n", f);
            std::fclose(f);
        }
        ini.Load(cfg);
        instance = new CPlayerInstance("1", &app, true, dir + "/inst", ini);
        instance->GetLogger()->SetLevel("DISABLED");
        sync = instance->GetScheduleSync();
    }
    std::string dir;
    CIniFile ini;
    CApplication app{false};
    CPlayerInstance* instance = nullptr;
    CScheduleSync* sync = nullptr;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fixture = new Fixture;
    if (size == 0) return 0;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    const int64_t offset = GetServerTimeOffsetMs();
    switch (data[0] % 4) {
        case 0:
            fixture->sync->HandleTimeReply(data[0] / 4, body);
            break;
        case 1:
            fixture->sync->HandleCheckReply(true, body);
            break;
        case 2:
            fixture->sync->HandleCheckReply(false, body);
            break;
        default: {
            std::shared_ptr<CSchedule> schedule;
            if (CSchedule::Create(0, false, "fuzz", "h", fixture->sync, schedule)) {
                if (schedule->ParseJson(body)) {
                    // A parsed day lies within the plausible range and every block time with it.
                    if (!IsPlausibleServerTime(schedule->GetDate())) __builtin_trap();
                    schedule->GetHourlyVolume(schedule->GetDayStartMs() + 3600000);
                    schedule->FindPlaylistBlock(schedule->GetDayStartMs() + 1);
                }
            }
        }
    }
    // Each new id is listed; a long run must not grow without end.
    if (fixture->sync->GetSchedules().size() > 1000 || fixture->sync->GetUpdateQueueSize() > 1000)
        fixture->sync->Stop();
    fixture->sync->GetBackgroundVolume(ServerNowMs());
    fixture->sync->GetFinishTimestamp();
    SetServerTimeOffsetMs(offset);
    return 0;
}
