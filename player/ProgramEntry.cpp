#include "ProgramEntry.h"

#include "CApplication.h"
#include "PlatformProcess.h"
#include "PlatformTime.h"

#include <string>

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

bool EnsureElevated(const std::vector<std::string>& args) {
    if (IsUserAdmin()) return true;
    std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    int rc = RelaunchElevated(rest);
    if (rc != 0 && g_pLogger) g_pLogger->Log(LL_ERROR) << "Can't elevate administrator rights: " << rc;
    return false;
}

namespace {
int RunLoop(CApplication& app, bool serviceFlag) {
    InstallStopSignalHandlers();
    if (!app.Start(serviceFlag)) return -1;
    while (!IsStopRequested() && app.Tick()) Sleep(1);
    app.Stop();
    return 0;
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
        } else {
            app->GetLogger()->Log(LL_ERROR) << "Mode " << mode << " is not available in this build";
            rc = -1;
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
