#include "app/ProgramEntry.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/CApplication.h"
#include "decode/CFileDecoder.h"
#include "ffmpeg/DecoderLog.h"
#include "platform/event/CEventLoop.h"
#include "platform/fs/PlatformPaths.h"
#include "platform/process/PlatformKill.h"
#include "platform/process/PlatformProcess.h"
#include "platform/service/PlatformService.h"
#include "platform/system/PlatformTime.h"
#include "service/ServiceFramework.h"
#include "sound/AudioSystem.h"
#include "sound/CAudioOutput.h"

namespace {
// The sound check has no log file: its messages go to the console.
class CStderrRecorder : public ILogRecorder {
public:
    size_t Record(IRecordData* record) override {
        const char* text = nullptr;
        size_t n = record->GetText(&text);
        if (text) std::fwrite(text, 1, n, stderr);
        return n;
    }
};

// Sleeps on `loop` until `done` holds or `limitMs` has passed; the decoder and the sound output
// wake the loop with their news, so each turn is a wake-up with something to look at.
template <class Done>
bool WaitUntil(CEventLoop& loop, uint64_t limitMs, Done done) {
    uint64_t begin = GetMonotonicMs();
    for (;;) {
        if (done()) return true;
        uint64_t spent = GetMonotonicMs() - begin;
        if (spent >= limitMs) return false;
        loop.Wait(static_cast<int64_t>(limitMs - spent));
    }
}

int PlayDecoder(CEventLoop& loop, CAudioOutput& output, const std::string& path) {
    // The decoder follows the rate of the opened device.
    // Dropped here on every way out, after the output let go of it: its destructor joins its thread.
    auto decoder = std::make_shared<CFileDecoder>(nullptr);
    decoder->SetEventHandler(loop.GetWaker());
    if (!decoder->Open(kStereoChannelMask, EPcmFormat::S16, output.GetFrequency(), 0, path, "")) return -1;
    // Start the sound once the first PCM is there, so it does not begin with silence; the
    // decoder reports when its ring first fills up or decoding ends.
    WaitUntil(loop, 5000, [&decoder] { return decoder->IsIdle() || decoder->BufferedMs() >= 200; });
    output.Play(0, decoder, 0, 1.0f);
    if (!output.Start()) {
        output.ClearChannels();
        return -1;
    }
    uint64_t lastPlaying = GetMonotonicMs();
    bool stalled = false;
    // The output reports the end of the file; the one-second turns watch for a dead device.
    while (!decoder->IsFinished()) {
        loop.Wait(CEventLoop::kMaxWaitMs);
        uint64_t now = GetMonotonicMs();
        if (output.IsPlaying()) {
            lastPlaying = now;
        } else if (now - lastPlaying >= 20000) {
            stalled = true;
            break;
        }
    }
    // Let the mixer take the tail, then give the device one buffer to play it.
    if (!stalled) WaitUntil(loop, 20000, [&output] { return output.IsChannelEmpty(0); });
    uint64_t bufferMs = static_cast<uint64_t>(output.GetSamplesPerBuffer()) * 1000 / std::max(output.GetFrequency(), 1);
    uint64_t until = output.GetCallbackTime() + bufferMs;
    uint64_t clockNow = GetSystemMediaClock()->MonotonicMs();
    if (!stalled && clockNow < until)
        WaitUntil(loop, until - clockNow, [until] { return GetSystemMediaClock()->MonotonicMs() >= until; });
    bool failed = decoder->IsFailed();
    output.ClearChannels();
    if (stalled) g_pLogger->Log(LL_ERROR) << "Audio isn't playing: " << path;
    return failed || stalled ? -1 : 0;
}
}  // namespace

int PlayFile(const std::string& path) {
    try {
        CStderrRecorder recorder;
        CLogger logger;
        logger.SetLevel("WARNING");
        logger.AddRecorder(&recorder);
        g_pLogger = &logger;
        // FFmpeg needs no registration; its own chatter is kept to errors on the console.
        SetDecoderLogLevel(EDecoderLogLevel::Errors);
        int rc = -1;
        if (InitAudio(&logger, "")) {
            CEventLoop loop;
            CAudioOutput output(&logger);
            output.SetSourceEndedHandler(loop.GetWaker());
            AudioDeviceSettings settings;
            settings.sampleRate = 44100;
            settings.samplesPerBuffer = 4608;
            output.Configure(settings);
            if (output.OpenDevice()) {
                rc = PlayDecoder(loop, output, path);
                output.Pause();
                output.CloseDevice();
            }
        }
        g_pLogger = nullptr;
        return rc;
    } catch (...) {
        g_pLogger = nullptr;
        return -1;
    }
}

bool EnsureElevated(const std::vector<std::string>& args) {
    if (IsUserAdmin()) return true;
    std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    int rc = RelaunchElevated(rest);
    if (rc != 0 && g_pLogger) g_pLogger->Log(LL_ERROR) << "Can't elevate administrator rights: " << rc;
    return false;
}

bool OnServiceStart() { return g_pApplication->Start(true); }
// One dispatch of the main loop; the service control thread's news ends its wait through OnServiceWake.
bool OnServiceTick() {
    g_pApplication->RunOnce(-1);
    return !g_pApplication->GetEventLoop().IsBroken();
}
void OnServiceWake() {
    if (CApplication* app = g_pApplication) app->GetEventLoop().Wake();
}
void OnServiceStop() { g_pApplication->Stop(); }
void OnServicePause() { g_pApplication->Pause(); }
void OnServiceResume() { g_pApplication->Resume(); }

void KillMonitorProcesses(bool alsoOwnCopies) {
    TerminateProcessesByPath(JoinPath(GetModuleDirectory(), "Quillane"));
    if (alsoOwnCopies) TerminateProcessesByPath(GetModulePath());
}

void KillUpdaterProcesses() { TerminateProcessesByPath(JoinPath(GetModuleDirectory(), "updater/updater")); }

namespace {
int RunLoop(CApplication& app, bool serviceFlag) {
    InstallStopSignalHandlers();
    app.GetEventLoop().WakeOnStopSignal();
    if (!app.Start(serviceFlag)) return -1;
    app.Run();
    app.Stop();
    return 0;
}

// "restart": the service may need a while to release its port and files after the stop.
bool RestartService() {
    StopServiceByName();
    for (int round = 0; round < 20; ++round) {
        Sleep(10000);
        if (g_pLogger) g_pLogger->Log(LL_INFO) << "Start service";
        if (StartServiceByName()) return true;
    }
    if (g_pLogger) g_pLogger->Log(LL_ERROR) << "service restart failed";
    return false;
}

// One management action; true when it succeeded.
bool RunManagementMode(const std::string& mode) {
    if (mode == "install") return InstallService();
    if (mode == "uninstall") return UninstallService();
    if (mode == "start") return StartServiceByName();
    if (mode == "stop") return StopServiceByName();
    if (mode == "restart") return RestartService();
    if (mode == "stopall") {
        bool stopped = StopServiceByName();
        KillMonitorProcesses(!stopped);
        return stopped;
    }
    if (mode == "killupdater") KillUpdaterProcesses();
    return true;
}

bool IsManagementMode(const std::string& mode) {
    static const char* modes[] = {"install", "uninstall", "start", "stop", "restart", "stopall", "killupdater"};
    for (const char* m : modes)
        if (mode == m) return true;
    return false;
}
}  // namespace

int RunMain(const std::vector<std::string>& args) {
    std::string mode = "service";
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--mode" || a == "-mode") {
            mode.clear();
            if (i + 1 < args.size() && !args[i + 1].empty()) mode = args[++i];
        } else if (a == "--play" || a == "-play") {
            if (i + 1 < args.size() && !args[i + 1].empty()) return PlayFile(args[i + 1]);
        }
    }

    // The service's control signals must be blocked before the application starts any thread.
    if (mode == "service") BlockServiceSignals();
    CApplication* app = new CApplication(mode == "video");
    g_pApplication = app;
    g_pLogger = app->GetLogger();
    app->GetLogger()->Log(LL_INFO) << "\n\t--------------------------------\n"
                                   << "\t\tStart, mode = " << mode;
    int rc = 0;
    if (mode == "console") {
        rc = RunLoop(*app, true);
    } else if (mode == "video") {
        rc = RunLoop(*app, false);
    } else if (IsManagementMode(mode) || mode == "getinfo" || mode == "service") {
        if (IsManagementMode(mode) && !EnsureElevated(args)) {
            rc = 0;
        } else if (mode == "getinfo") {
            PrintServiceConfig();
        } else if (mode == "service") {
            SServiceCallbacks callbacks;
            callbacks.onStart = OnServiceStart;
            callbacks.onTick = OnServiceTick;
            callbacks.onWake = OnServiceWake;
            callbacks.onStop = OnServiceStop;
            callbacks.onPause = OnServicePause;
            callbacks.onResume = OnServiceResume;
            rc = RunAsService(GetServiceName(), callbacks) ? 0 : -1;
        } else {
            // The elevated copy reports a failed action through its exit code; the outcome
            // itself is in the log.
            rc = RunManagementMode(mode) ? 0 : 1;
        }
    } else {
        app->GetLogger()->Log(LL_INFO) << "Unknown mode " << mode;
        Sleep(5000);
        rc = -1;
    }
    g_pLogger = nullptr;
    g_pApplication = nullptr;
    delete app;
    return rc;
}
