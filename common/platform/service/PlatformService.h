#pragma once
// The service manager of our own (no init system involved): service records, launching,
// status and control. Results are Win32 error codes (0 = success), so callers and their log
// lines read the same as on Windows. The event log and the event-source keys are in
// PlatformEventLog.h and PlatformRegistry.h; the record files' format in PlatformRecordFile.h.
//
// Layout under <data folder>/services/<name>/: "config" (the record written at install),
// "pid" (pid, start time and boot id written by the launcher), "status" (the running
// service's last report, replaced atomically), "lock" (serialises changes) and "alive"
// (locked by the running service for its whole life; liveness is judged by that lock).
#include <cstdint>
#include <string>

constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_AUTO_START = 2;
constexpr uint32_t SERVICE_ERROR_NORMAL = 1;

constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;

constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr uint32_t SERVICE_ACCEPT_POWEREVENT = 0x40;

constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
constexpr uint32_t SERVICE_CONTROL_POWEREVENT = 13;
constexpr uint32_t PBT_APMSUSPEND = 4;
constexpr uint32_t PBT_APMRESUMESUSPEND = 7;

constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;

struct SServiceStatus {
    uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t currentState = SERVICE_STOPPED;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

struct SServiceConfig {
    std::string displayName;
    uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t startType = SERVICE_AUTO_START;
    uint32_t errorControl = SERVICE_ERROR_NORMAL;
    std::string binaryPath;
    std::string loadOrderGroup;  // "" = none
    uint32_t tagId = 0;
    std::string dependencies;  // "" = none
    std::string account;
};

// <common app-data>/Tarnholt/Merrowdeck: where the service records and the event log live.
std::string GetServiceDataDirectory();

// Manager side. Opening the manager for changes needs root (5 otherwise).
uint32_t ScOpenManager(bool forChanges);
// 0 when the record exists (1060 when not, 123 for a name that is not a safe file name).
uint32_t ScOpenService(const std::string& name);
// Records the service with this program's own path as binary; 1073 when it exists.
uint32_t ScCreateService(const std::string& name, const std::string& displayName, const std::string& binaryPath);
// Removes a stopped service's record at once; a running one goes when it has stopped.
uint32_t ScDeleteService(const std::string& name);
// Launches "<binary> --mode service" detached and waits up to 30 s for its first report.
uint32_t ScStartService(const std::string& name);
// STOP sends SIGTERM, INTERROGATE SIGHUP, after checking the process is the recorded one.
uint32_t ScControlService(const std::string& name, uint32_t control, SServiceStatus* status);
uint32_t ScQueryServiceStatus(const std::string& name, SServiceStatus* status);
uint32_t ScQueryServiceConfig(const std::string& name, SServiceConfig* config);

// Running side.
typedef void (*ServiceMainFunction)();
typedef uint32_t (*ServiceHandlerFunction)(uint32_t control, uint32_t eventType, void* eventData, void* context);
// Blocks the control signals in the calling thread; call before any thread is started,
// so the threads inherit the mask and only the control thread receives them.
void BlockServiceSignals();
// Runs serviceMain on the calling thread with a control thread beside it. 1063 when this
// process was not launched by the manager for this service name.
uint32_t ScRunDispatcher(const std::string& name, ServiceMainFunction serviceMain);
uint32_t ScRegisterHandler(const std::string& name, ServiceHandlerFunction handler, void* context);
uint32_t ScSetServiceStatus(const SServiceStatus& status);
