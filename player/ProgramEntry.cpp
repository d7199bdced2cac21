/*
 * Turns the program's arguments into a run mode and carries it out. The modes are a console or
 * video loop, the system service, a management action that needs administrator rights (install,
 * restart, stopall and others), or a printout of the service configuration. RunMain creates the
 * application and publishes it and its logger through g_pApplication and g_pLogger, which the
 * service callbacks and helpers read. It clears both before deleting the application. Other
 * helpers stop or start the service, or end the monitor, updater or own processes by their
 * executable path.
 */
#include "ProgramEntry.h"

#include "CApplication.h"
#include "PlatformKill.h"
#include "PlatformPaths.h"
#include "PlatformProcess.h"
#include "PlatformService.h"
#include "PlatformTime.h"
#include "ServiceFramework.h"

#include <string>

// Splits on spaces, tabs and NUL characters with no quoting; runs of separators give no empty
// words, so "a  b" yields {"a", "b"}.
std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : commandLine) {
        if (c == ' ' || c == '\t' || c == '\0') {
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) words.push_back(cur);
    return words;
}

int PlayFile(const std::string& path) {
    CLogger logger;
    logger.Log(LL_ERROR) << "Sound check is not available in this build: " << path;
    return -1;
}

// True only when already administrator; otherwise it relaunches with every argument after the
// program name and returns false, so this process does nothing itself and the elevated copy does
// the work.
bool EnsureElevated(const std::vector<std::string>& args) {
    if (IsUserAdmin()) return true;
    std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    int rc = RelaunchElevated(rest);
    if (rc != 0 && g_pLogger) g_pLogger->Log(LL_ERROR) << "Can't elevate administrator rights: " << rc;
    return false;
}

bool OnServiceStart() { return g_pApplication->Start(true); }
bool OnServiceTick() { return g_pApplication->Tick(); }
void OnServiceStop() { g_pApplication->Stop(); }
void OnServicePause() { g_pApplication->Pause(); }
void OnServiceResume() { g_pApplication->Resume(); }

// The monitor executable sits next to this module; stopall passes true when stopping the service
// failed, so copies of this program are ended too.
void KillMonitorProcesses(bool alsoOwnCopies) {
    TerminateProcessesByPath(JoinPath(GetModuleDirectory(), "Quillane"));
    if (alsoOwnCopies) TerminateProcessesByPath(GetModulePath());
}

void KillUpdaterProcesses() { TerminateProcessesByPath(JoinPath(GetModuleDirectory(), "updater/Updater")); }

namespace {
// Ticks with a short sleep between until a stop signal arrives or Tick returns false; when Start
// fails, Stop is not called and the result is -1.
int RunLoop(CApplication& app, bool serviceFlag) {
    InstallStopSignalHandlers();
    if (!app.Start(serviceFlag)) return -1;
    while (!IsStopRequested() && app.Tick()) Sleep(1);
    app.Stop();
    return 0;
}

// "restart": the service may need a while to release its port and files after the stop.
bool RestartService() {
    StopServiceByName();
    // Up to 20 start attempts, each after a wait, because the stopped service may still hold its
    // port and files.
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
    // killupdater always reports success; an unknown mode never gets here, since RunMain only
    // calls this after IsManagementMode.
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
    // The mode defaults to "service". A "--mode" with no non-empty word after it leaves the mode
    // empty, which ends in the unknown-mode branch. "--play" with a file returns PlayFile's result
    // at once, and without one it is ignored.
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
        // For example, "install" from a non-administrator process relaunches elevated and this
        // copy exits with 0 without acting.
        if (IsManagementMode(mode) && !EnsureElevated(args)) {
            rc = 0;
        } else if (mode == "getinfo") {
            PrintServiceConfig();
        } else if (mode == "service") {
            SServiceCallbacks callbacks;
            callbacks.onStart = OnServiceStart;
            callbacks.onTick = OnServiceTick;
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
        // An unknown mode is logged, then the process waits before exiting with -1.
        Sleep(5000);
        rc = -1;
    }
    // The globals are cleared before the delete, so no callback or helper reaches the destroyed
    // application through them.
    g_pLogger = nullptr;
    g_pApplication = nullptr;
    delete app;
    return rc;
}
