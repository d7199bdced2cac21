#pragma once
// The service framework shared by the service programs: the service main with its control
// handler and a run loop around five application callbacks, whose onTick does the waiting (on
// the application's event loop) and is woken by onWake when a stop, suspend or resume arrives,
// and the management operations behind the programs' command-line modes. Outcomes are logged through g_pLogger
// (nothing is logged when it is null); failures inside the running service go to the event log.
#include <cstdint>
#include <string>

struct SServiceCallbacks {
    bool (*onStart)() = nullptr;  // false: the service ends at once
    // One pass of the run loop, which may wait for work; false ends the run loop.
    bool (*onTick)() = nullptr;
    // Called on the service control thread after a stop, suspend or resume is recorded, so that
    // an onTick waiting for work returns and the run loop sees it at once.
    void (*onWake)() = nullptr;
    void (*onStop)() = nullptr;
    void (*onPause)() = nullptr;   // power suspend
    void (*onResume)() = nullptr;  // power resume
    // Called on the control thread right after a stop or shutdown request has set the stop
    // event, so a tick that waits on descriptors can be woken. Must only signal, never block.
    void (*onStopRequested)() = nullptr;
};

// The program's own service name (service name, display name and event source).
void SetServiceName(const std::string& name);
const std::string& GetServiceName();

// Runs the service; returns when it has stopped (true). False at once when already running,
// or when this process was not started by the service manager (event 0xC0020002).
bool RunAsService(const std::string& serviceName, const SServiceCallbacks& callbacks);
// The control handler: STOP, SHUTDOWN, POWEREVENT and INTERROGATE; 120 for anything else.
uint32_t ServiceCtrlHandlerEx(uint32_t control, uint32_t eventType, void* eventData, void* context);

bool InstallService();
bool UninstallService();
bool StartServiceByName();
bool StartServiceByName(const std::string& serviceName);
bool StopServiceByName();
bool StopServiceByName(const std::string& serviceName);
bool StartServiceAndWait(const std::string& serviceName);
bool StopServiceAndWait(const std::string& serviceName);
// Prints the installed configuration to standard output.
bool PrintServiceConfig();
bool RegisterEventLogSource();
// Deletes a key below HKEY_LOCAL_MACHINE with everything under it; a missing key is success.
bool DeleteRegistryTree(const std::string& subKey);
void ReportLastErrorEvent(const char* functionName, uint32_t error);
void ReportServiceEvent(uint16_t type, uint32_t eventId);
