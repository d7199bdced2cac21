#include "UpdaterEntry.h"

#include <algorithm>

#include "CUpdaterService.h"
#include "platform/process/PlatformProcess.h"
#include "platform/service/PlatformService.h"
#include "service/ServiceFramework.h"

const char* const kElevatedMarker = "--elevated-copy";

namespace {
CUpdaterService* g_service = nullptr;
bool g_startFailed = false;

bool StartUpdaterService() {
    g_startFailed = !g_service->Start();
    return !g_startFailed;
}
bool UpdaterLoopStep() { return g_service->LoopStep(); }
void StopUpdaterService() { g_service->Stop(); }
void WakeUpdaterService() { g_service->Wake(); }

bool HasMarker(const std::vector<std::string>& args) {
    return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), kElevatedMarker) != args.end();
}

// True when this process may manage services. Otherwise the program starts itself again
// elevated (the caller then ends) and false is returned; *failed tells whether even that failed.
bool EnsureAdminRights(const std::vector<std::string>& args, CLogger& logger, bool* failed) {
    *failed = false;
    if (IsUserAdmin()) return true;
    if (HasMarker(args)) {
        // We are the elevated copy and still not an administrator: relaunching again would loop.
        logger.Log(LL_ERROR) << "Can't elevate administrator rights: " << 5;
        *failed = true;
        return false;
    }
    std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    rest.push_back(kElevatedMarker);
    int rc = RelaunchElevated(rest);
    if (rc != 0) {
        logger.Log(LL_ERROR) << "Can't elevate administrator rights: " << rc;
        *failed = true;
    }
    return false;
}

int RunConsole(CUpdaterService& service) {
    InstallStopSignalHandlers();
    service.WakeOnStopSignal();
    if (!service.Start()) return 1;
    while (!IsStopRequested()) service.LoopStep();
    service.Stop();
    return 0;
}

int RunService() {
    SServiceCallbacks callbacks;
    callbacks.onStart = StartUpdaterService;
    callbacks.onTick = UpdaterLoopStep;
    callbacks.onStop = StopUpdaterService;
    callbacks.onStopRequested = WakeUpdaterService;
    if (!RunAsService(CUpdaterService::kServiceName, callbacks)) return -1;
    // The framework has reported STOPPED with its error code; the process says the same.
    return g_startFailed ? 1 : 0;
}

bool RunManagementMode(const std::string& mode) {
    if (mode == "install") return InstallService();
    if (mode == "uninstall") return UninstallService();
    if (mode == "start") return StartServiceByName(CUpdaterService::kServiceName);
    return StopServiceByName(CUpdaterService::kServiceName);
}
}  // namespace

std::string ParseUpdaterMode(const std::vector<std::string>& args) {
    // As in the player, a later "--mode" wins over an earlier one.
    std::string mode = "service";
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--mode" || args[i] == "-mode") mode = args[++i];
    }
    return mode;
}

int UpdaterMain(const std::vector<std::string>& args) {
    SetServiceName(CUpdaterService::kServiceName);
    std::string mode = ParseUpdaterMode(args);
    // The service's control signals must be blocked before any thread exists.
    if (mode == "service") BlockServiceSignals();

    CUpdaterService service;
    g_service = &service;
    g_pLogger = service.GetLogger();
    CLogger& logger = *service.GetLogger();
    logger.Log(LL_INFO) << "\n\t--------------------------------\n\t\tStart, mode = " << mode;

    int rc = 0;
    if (mode == "install" || mode == "uninstall" || mode == "start" || mode == "stop") {
        bool failed = false;
        if (EnsureAdminRights(args, logger, &failed)) {
            rc = RunManagementMode(mode) ? 0 : 1;
        } else {
            rc = failed ? 1 : 0;
        }
    } else if (mode == "getinfo") {
        rc = PrintServiceConfig() ? 0 : 1;
    } else if (mode == "service") {
        rc = RunService();
    } else if (mode == "console") {
        rc = RunConsole(service);
    } else {
        logger.Log(LL_INFO) << "Unknown mode " << mode;
        rc = 2;
    }
    g_pLogger = nullptr;
    g_service = nullptr;
    return rc;
}
