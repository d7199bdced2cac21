/*
 * Connects the application's callbacks to the platform service manager: RunAsService hands
 * ServiceMain to the dispatcher, ServiceMain registers ServiceCtrlHandlerEx and runs ServiceRun,
 * and the handler, on the control thread, reports status and sets the stop, suspend and resume
 * events that ServiceRun's loop polls between onTick calls. ReportStatus serialises every status
 * report under g_reportLock with a rising check point. The manager-side functions install, start,
 * stop, uninstall and print the service, polling its reported status until it leaves a pending
 * state or a limit passes. Running-side failures go to the event log, manager-side ones to the
 * logger.
 */
#include "service/ServiceFramework.h"

#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <new>

#include "log/CLogger.h"
#include "platform/event/CManualEvent.h"
#include "platform/fs/PlatformPaths.h"
#include "platform/service/PlatformEventLog.h"
#include "platform/service/PlatformRegistry.h"
#include "platform/service/PlatformService.h"
#include "platform/system/PlatformTime.h"

namespace {
const uint32_t kEventRunning = 0x40020101;
const uint32_t kEventStopped = 0x40020102;
const uint32_t kEventCallFailed = 0xC0020002;
const uint32_t kEventStartFailed = 0xC0020003;
const uint32_t kEventNoEvents = 0xC0020004;
const uint32_t kErrorCallNotImplemented = 120;
// Advertised while starting; a caller polling the start uses it both for its sleep (a tenth, so
// one second) and as its no-progress limit.
const uint32_t kStartWaitHint = 10000;
// Overall limit for StopServiceAndWait, counted from its first query, whichever path the stop
// takes.
const uint64_t kStopLimitMs = 30000;
const char kEventSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Used for the handler registration, the dispatcher and every event-log entry; RunAsService and
// SetServiceName cut it to 259 characters.
std::string g_serviceName = "Tarnholt Merrowdeck";
// Set while a dispatcher runs, so a second RunAsService call returns false instead of replacing
// the callbacks under the running one.
std::atomic<bool> g_dispatcherRunning{false};
SServiceCallbacks g_callbacks;

// Guards g_status and g_checkPoint, since reports come from both the service thread and the
// control thread.
std::mutex g_reportLock;
SServiceStatus g_status;
// Next check point for a pending report; it only grows, so each pending report shows progress to a
// polling caller.
uint32_t g_checkPoint = 1;

// The handler runs on the control thread; the events may not exist yet or any more.
std::mutex g_eventsLock;
CManualEvent* g_stopEvent = nullptr;
CManualEvent* g_suspendEvent = nullptr;
CManualEvent* g_resumeEvent = nullptr;

// Streams each argument into one log message, left to right as the initializer list forces; with
// no logger set nothing is logged.
template <class... T>
void LogLine(int level, const T&... parts) {
    if (!g_pLogger) return;
    CLogMessage message = g_pLogger->Log(level);
    (void)std::initializer_list<int>{((void)(message << parts), 0)...};
}

// Builds the whole status from the state: stop, shutdown and power events are accepted in every
// state but start pending, and the check point is 0 for settled states and the next counter value
// for pending ones. Example: START_PENDING carries 1, and two later STOP_PENDING reports carry 2
// and 3.
void ReportStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
    std::lock_guard<std::mutex> guard(g_reportLock);
    g_status.serviceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.currentState = state;
    g_status.win32ExitCode = exitCode;
    g_status.serviceSpecificExitCode = 0;
    g_status.waitHint = waitHint;
    g_status.controlsAccepted =
        state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT;
    g_status.checkPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : g_checkPoint++;
    // A failed report cannot itself be reported as status, so it goes to the event log.
    if (uint32_t rc = ScSetServiceStatus(g_status)) ReportLastErrorEvent("SetServiceStatus", rc);
}

// nothrow allocation turns a failure into a null pointer and ok false instead of an exception; the
// caller then frees whatever was made.
void CreateEvents(bool& ok) {
    std::lock_guard<std::mutex> guard(g_eventsLock);
    g_stopEvent = new (std::nothrow) CManualEvent();
    g_suspendEvent = new (std::nothrow) CManualEvent();
    g_resumeEvent = new (std::nothrow) CManualEvent();
    ok = g_stopEvent && g_suspendEvent && g_resumeEvent;
}

// Deletes and nulls under the lock, so a handler that takes the lock afterwards sees null
// pointers, never freed events.
void CloseEvents() {
    std::lock_guard<std::mutex> guard(g_eventsLock);
    delete g_stopEvent;
    delete g_suspendEvent;
    delete g_resumeEvent;
    g_stopEvent = g_suspendEvent = g_resumeEvent = nullptr;
}

// Callers hold g_eventsLock; a null event (none yet or already closed) is skipped, but onWake
// still runs so a waiting onTick returns.
void SetEvent(CManualEvent* eventObject) {
    if (eventObject) eventObject->Set();
    if (g_callbacks.onWake) g_callbacks.onWake();
}

// The events are created before the start callback, so a stop requested while the
// application starts is not lost: the loop sees it on its first pass.
void ServiceRun() {
    bool eventsOk = false;
    CreateEvents(eventsOk);
    // Without all three events no control could reach the loop, so the service stops before
    // onStart is ever called.
    if (!eventsOk) {
        CloseEvents();
        ReportServiceEvent(EVENTLOG_ERROR_TYPE, kEventNoEvents);
        ReportStatus(SERVICE_STOPPED, 0, 0);
        return;
    }
    if (g_callbacks.onStart && !g_callbacks.onStart()) {
        // A failed start ends the service here; the run loop never runs on a half-started application.
        ReportServiceEvent(EVENTLOG_ERROR_TYPE, kEventStartFailed);
        ReportStatus(SERVICE_STOPPED, static_cast<uint32_t>(-1), 0);
        CloseEvents();
        return;
    }
    // RUNNING is reported only after onStart succeeded; until then the status stays START_PENDING
    // with no controls accepted.
    ReportStatus(SERVICE_RUNNING, 0, 0);
    ReportServiceEvent(EVENTLOG_INFORMATION_TYPE, kEventRunning);

    // onTick does the waiting; the control thread's news ends its wait through onWake.
    for (;;) {
        // onTick returning false ends the service like a stop, and the same stop path below runs.
        if (g_callbacks.onTick && !g_callbacks.onTick()) break;
        if (g_stopEvent->Wait(0)) break;
        // Each event is reset before its callback, so a new set while the callback runs is seen on
        // the next pass.
        if (g_suspendEvent->Wait(0)) {
            g_suspendEvent->Reset();
            if (g_callbacks.onPause) g_callbacks.onPause();
        }
        if (g_resumeEvent->Wait(0)) {
            // A suspend and its resume can both arrive after the look above (a detected sleep
            // delivers them back to back): the pause still goes first, or the service stays paused.
            g_resumeEvent->Reset();
            if (g_suspendEvent->Wait(0)) {
                g_suspendEvent->Reset();
                if (g_callbacks.onPause) g_callbacks.onPause();
            }
            if (g_callbacks.onResume) g_callbacks.onResume();
        }
    }

    // Stop order: onStop, then the STOPPED report, then the events are freed; a handler running
    // after that finds null events and only calls onWake.
    LogLine(LL_INFO, "Service stopping...");
    if (g_callbacks.onStop) g_callbacks.onStop();
    ReportStatus(SERVICE_STOPPED, 0, 0);
    ReportServiceEvent(EVENTLOG_INFORMATION_TYPE, kEventStopped);
    CloseEvents();
    LogLine(LL_INFO, "Service stopped");
}

// Runs on the dispatcher's calling thread; without a registered handler no control could arrive,
// so it returns without reporting any status.
void ServiceMain() {
    if (uint32_t rc = ScRegisterHandler(g_serviceName, &ServiceCtrlHandlerEx, nullptr)) {
        ReportLastErrorEvent("RegisterServiceCtrlHandler", rc);
        return;
    }
    ReportStatus(SERVICE_START_PENDING, 0, kStartWaitHint);
    ServiceRun();
}

// A tenth of the wait hint, between one and ten seconds.
uint32_t PendingSleep(uint32_t waitHint) {
    // Example: a hint of 30000 ms sleeps 3000 ms; 0 or 5000 sleeps 1000 ms; 200000 sleeps 10000
    // ms.
    uint32_t ms = waitHint / 10;
    return ms < 1000 ? 1000 : ms > 10000 ? 10000 : ms;
}

// Fills status or logs the error code; every polling loop here ends on the first failed query.
bool Query(const std::string& name, SServiceStatus& status) {
    if (uint32_t rc = ScQueryServiceStatus(name, &status)) {
        LogLine(LL_ERROR, "QueryServiceStatusEx failed: ", rc);
        return false;
    }
    return true;
}

// How a pending wait ended; only PW_LEFT_STATE means the state changed.
enum EPendingWait { PW_LEFT_STATE, PW_NO_PROGRESS, PW_QUERY_FAILED };

// Polls while the service stays in the pending state; any advance of the check point restarts
// the measurement, and more than the wait hint without one gives up.
EPendingWait WaitWhilePending(const std::string& name, uint32_t pendingState, SServiceStatus& status) {
    // A status already outside the pending state returns PW_LEFT_STATE at once. The limit is the
    // latest reported hint, so a service can lengthen it; example: hint 10000 with the check point
    // stuck gives up after more than 10 s, polled each second.
    uint64_t since = GetMonotonicMs();
    uint32_t checkPoint = status.checkPoint;
    while (status.currentState == pendingState) {
        Sleep(PendingSleep(status.waitHint));
        if (!Query(name, status)) return PW_QUERY_FAILED;
        if (status.checkPoint > checkPoint) {
            since = GetMonotonicMs();
            checkPoint = status.checkPoint;
        } else if (GetMonotonicMs() - since > status.waitHint) {
            return PW_NO_PROGRESS;
        }
    }
    return PW_LEFT_STATE;
}

// Both calls only check: nothing stays open, and each failure is logged with the caller's text
// before false is returned.
bool OpenManagerAndService(const std::string& name, bool forChanges, const char* openServiceText) {
    if (uint32_t rc = ScOpenManager(forChanges)) {
        LogLine(LL_ERROR, "OpenSCManager failed: ", rc);
        return false;
    }
    if (uint32_t rc = ScOpenService(name)) {
        LogLine(LL_ERROR, openServiceText, rc);
        return false;
    }
    return true;
}
}  // namespace

// Up to 259 characters are kept; a longer name is cut, not rejected.
void SetServiceName(const std::string& name) { g_serviceName = name.substr(0, 259); }
const std::string& GetServiceName() { return g_serviceName; }

bool RunAsService(const std::string& serviceName, const SServiceCallbacks& callbacks) {
    bool expected = false;
    // One dispatcher per process: the exchange succeeds for the first caller and fails for any
    // caller while it runs.
    if (!g_dispatcherRunning.compare_exchange_strong(expected, true)) return false;
    g_serviceName = serviceName.substr(0, 259);
    g_callbacks = callbacks;
    // Blocks until ServiceMain returns; the flag is cleared whether or not the dispatcher
    // succeeded, so a later call may run again.
    uint32_t rc = ScRunDispatcher(g_serviceName, &ServiceMain);
    g_dispatcherRunning.store(false);
    if (rc != 0) {
        ReportLastErrorEvent("StartServiceCtrlDispatcher", rc);
        return false;
    }
    return true;
}

// Runs on the control thread; 0 for the handled controls, the not-implemented code for any other.
uint32_t ServiceCtrlHandlerEx(uint32_t control, uint32_t eventType, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN: {
            // STOP_PENDING is reported before and after the stop request, so a polling caller sees
            // a new check point once onStopRequested has returned.
            ReportStatus(SERVICE_STOP_PENDING, 0, 0);
            {
                // The lock is held only while the event is set, so onStopRequested runs without
                // it.
                std::lock_guard<std::mutex> guard(g_eventsLock);
                SetEvent(g_stopEvent);
            }
            if (g_callbacks.onStopRequested) g_callbacks.onStopRequested();
            ReportStatus(SERVICE_STOP_PENDING, 0, 0);
            return 0;
        }
        case SERVICE_CONTROL_POWEREVENT: {
            // Power event types other than suspend and resume are accepted and ignored.
            std::lock_guard<std::mutex> guard(g_eventsLock);
            if (eventType == PBT_APMSUSPEND) SetEvent(g_suspendEvent);
            if (eventType == PBT_APMRESUMESUSPEND) SetEvent(g_resumeEvent);
            return 0;
        }
        case SERVICE_CONTROL_INTERROGATE:
            return 0;
        default:
            return kErrorCallNotImplemented;
    }
}

// Order: event source, then the service record with this program's path as binary, then a start; a
// failing step returns false and leaves the earlier steps done.
bool InstallService() {
    if (!RegisterEventLogSource()) return false;
    std::string path = GetModulePath();
    if (path.empty()) {
        LogLine(LL_ERROR, "Cannot install service, GetModuleFileName failed: ", 2u);
        return false;
    }
    if (uint32_t rc = ScOpenManager(true)) {
        LogLine(LL_ERROR, "OpenSCManager failed: ", rc);
        return false;
    }
    if (uint32_t rc = ScCreateService(g_serviceName, g_serviceName, path)) {
        LogLine(LL_ERROR, "CreateService failed: ", rc);
        return false;
    }
    LogLine(LL_INFO, "Service is installed successfully.");
    // The result is the start's, so an installed service that fails to start still gives false.
    return StartServiceAndWait(g_serviceName);
}

bool StartServiceByName() { return StartServiceByName(g_serviceName); }

bool StartServiceByName(const std::string& serviceName) {
    if (!OpenManagerAndService(serviceName, true, "OpenService failed: ")) return false;
    return StartServiceAndWait(serviceName);
}

bool StopServiceByName() { return StopServiceByName(g_serviceName); }

bool StopServiceByName(const std::string& serviceName) {
    if (!OpenManagerAndService(serviceName, true, "OpenService failed: ")) return false;
    return StopServiceAndWait(serviceName);
}

// A start is tried only from STOPPED or STOP_PENDING; a pending stop is waited out first, and one
// that makes no progress for longer than its hint aborts the start.
bool StartServiceAndWait(const std::string& serviceName) {
    SServiceStatus status;
    if (!Query(serviceName, status)) return false;
    if (status.currentState != SERVICE_STOPPED && status.currentState != SERVICE_STOP_PENDING) {
        LogLine(LL_ERROR, "Cannot start the service because it is already running.");
        return false;
    }
    EPendingWait wait = WaitWhilePending(serviceName, SERVICE_STOP_PENDING, status);
    if (wait == PW_QUERY_FAILED) return false;
    if (wait == PW_NO_PROGRESS) {
        LogLine(LL_ERROR, "Timeout waiting for service to stop.");
        return false;
    }
    if (uint32_t rc = ScStartService(serviceName)) {
        LogLine(LL_ERROR, "StartService failed: ", rc);
        return false;
    }
    LogLine(LL_INFO, "Service start pending...");
    // The status is read anew, so the start wait measures from the launched service's own check
    // point and hint.
    if (!Query(serviceName, status)) return false;
    // Without progress for longer than the wait hint the wait ends; the state decides below.
    if (WaitWhilePending(serviceName, SERVICE_START_PENDING, status) == PW_QUERY_FAILED) return false;
    // Any other state after the wait, START_PENDING without progress or STOPPED after a failed
    // start, is logged with its figures and gives false.
    if (status.currentState == SERVICE_RUNNING) {
        LogLine(LL_INFO, "Service started successfully.");
        return true;
    }
    LogLine(LL_ERROR, "Service not started.", "\n  Current State: ", status.currentState,
            "\n  Exit Code: ", status.win32ExitCode, "\n  Check Point: ", status.checkPoint,
            "\n  Wait Hint: ", status.waitHint);
    return false;
}

// Three cases: already stopped succeeds at once; a stop already pending is only awaited; otherwise
// STOP is sent and the result awaited. Both waits share the 30 s limit from the first query.
bool StopServiceAndWait(const std::string& serviceName) {
    const uint64_t begin = GetMonotonicMs();
    SServiceStatus status;
    if (!Query(serviceName, status)) return false;
    if (status.currentState == SERVICE_STOPPED) {
        LogLine(LL_INFO, "Service is already stopped.");
        return true;
    }
    if (status.currentState == SERVICE_STOP_PENDING) {
        LogLine(LL_INFO, "Service stop pending...");
        while (status.currentState != SERVICE_STOPPED) {
            if (GetMonotonicMs() - begin > kStopLimitMs) {
                LogLine(LL_ERROR, "Service stop timed out.");
                return false;
            }
            Sleep(PendingSleep(status.waitHint));
            if (!Query(serviceName, status)) return false;
        }
        LogLine(LL_INFO, "Service stopped successfully.");
        return true;
    }
    // The control fills status, so the loop below starts from the state its reply gave.
    if (uint32_t rc = ScControlService(serviceName, SERVICE_CONTROL_STOP, &status)) {
        LogLine(LL_ERROR, "ControlService failed: ", rc);
        return false;
    }
    while (status.currentState != SERVICE_STOPPED) {
        // The reported hint may be 0; polling faster than this only costs CPU.
        Sleep(status.waitHint < 100 ? 100 : status.waitHint);
        if (!Query(serviceName, status)) return false;
        // The limit is judged only while not yet stopped, so a stop that lands just after it still
        // counts as success.
        if (status.currentState != SERVICE_STOPPED && GetMonotonicMs() - begin > kStopLimitMs) {
            LogLine(LL_ERROR, "Service stop timed out.");
            return false;
        }
    }
    LogLine(LL_INFO, "Service stopped successfully.");
    return true;
}

// Stop, delete the record, then remove the event-source key; each step runs even when an earlier
// one failed, and true needs all three.
bool UninstallService() {
    const std::string key = kEventSourceKey + g_serviceName;
    if (uint32_t rc = ScOpenManager(true)) {
        LogLine(LL_ERROR, "OpenSCManager failed: ", rc);
        return false;
    }
    if (uint32_t rc = ScOpenService(g_serviceName)) {
        LogLine(LL_ERROR, "OpenService failed: ", rc);
        // A source left behind by an earlier, interrupted uninstall still goes.
        DeleteRegistryTree(key);
        return false;
    }
    // Stop first: the record holds the pid the stop needs.
    bool stopped = StopServiceAndWait(g_serviceName);
    bool deleted = true;
    if (uint32_t rc = ScDeleteService(g_serviceName)) {
        LogLine(LL_ERROR, "DeleteService failed: ", rc);
        deleted = false;
    } else {
        LogLine(LL_INFO, "Service deleted successfully.");
    }
    bool keyDeleted = DeleteRegistryTree(key);
    return stopped && deleted && keyDeleted;
}

bool PrintServiceConfig() {
    if (uint32_t rc = ScOpenManager(false)) {
        LogLine(LL_ERROR, "OpenSCManager failed: ", rc);
        return false;
    }
    if (uint32_t rc = ScOpenService(g_serviceName)) {
        // A missing service is a plain message on stdout, not a logged error; both cases return
        // false.
        if (rc == ERROR_SERVICE_DOES_NOT_EXIST) {
            std::printf("Service does not exist.\n");
        } else {
            LogLine(LL_ERROR, "Failed to OpenService: ", rc);
        }
        return false;
    }
    SServiceConfig config;
    if (uint32_t rc = ScQueryServiceConfig(g_serviceName, &config)) {
        LogLine(LL_ERROR, "QueryServiceConfig failed: ", rc);
        return false;
    }
    std::printf("Configuration of '%s' service: \n", g_serviceName.c_str());
    std::printf("  Type: 0x%x\n", config.serviceType);
    std::printf("  Start Type: 0x%x\n", config.startType);
    std::printf("  Error Control: 0x%x\n", config.errorControl);
    std::printf("  Binary path: %s\n", config.binaryPath.c_str());
    std::printf("  Account: %s\n", config.account.c_str());
    // An empty group or dependency list prints as NULL.
    std::printf("  Load order group: %s\n", config.loadOrderGroup.empty() ? "NULL" : config.loadOrderGroup.c_str());
    std::printf("  Tag ID: %d\n", static_cast<int>(config.tagId));
    std::printf("  Dependencies: %s\n", config.dependencies.empty() ? "NULL" : config.dependencies.c_str());
    std::fflush(stdout);
    return true;
}

// Creates the event-source key named after the service and records the message file beside the
// executable and the supported types; any failed step returns false and leaves values already
// written.
bool RegisterEventLogSource() {
    const std::string key = kEventSourceKey + g_serviceName;
    if (RegCreateKeyPath(key) != 0) {
        LogLine(LL_ERROR, "Can't create registry key.");
        return false;
    }
    std::string directory = GetModuleDirectory();
    if (directory.empty()) {
        LogLine(LL_ERROR, "Can't Get Module FileName: ", 2u);
        return false;
    }
    std::string messageFile = JoinPath(directory, "Corvina.dll");
    if (RegSetValueText(key, "EventMessageFile", messageFile) != 0) {
        LogLine(LL_ERROR, "Can't set EventMessageFile value of registry key.");
        return false;
    }
    if (RegSetValueText(key, "TypesSupported", "7") != 0) {
        LogLine(LL_ERROR, "Can't set TypesSupported value of registry key.");
        return false;
    }
    // Events are written as plain text lines; the message library is only recorded.
    LogLine(LL_INFO, "Event message file recorded, not loaded on this system: ", messageFile);
    return true;
}

// Not found counts as success with a warning, so removing an absent key does not fail an
// uninstall.
bool DeleteRegistryTree(const std::string& subKey) {
    uint32_t rc = RegDeleteTree(subKey);
    if (rc == 2) {
        LogLine(LL_WARNING, "Registry key not found.");
        return true;
    }
    if (rc != 0) {
        LogLine(LL_ERROR, "Error of opening of registry key.");
        return false;
    }
    return true;
}

// The failing call's name and its error code in decimal are the entry's two text parts.
void ReportLastErrorEvent(const char* functionName, uint32_t error) {
    ReportEventLog(g_serviceName, EVENTLOG_ERROR_TYPE, kEventCallFailed, {functionName, std::to_string(error)});
}

// An entry with only a type and event id and no text parts.
void ReportServiceEvent(uint16_t type, uint32_t eventId) { ReportEventLog(g_serviceName, type, eventId, {}); }
