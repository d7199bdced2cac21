/*
 * Declares the service core, which owns the logger and its file, the parsed cfg.ini, the player
 * instances, the control server and the main configuration store, and serves the control server
 * through IControlApplication. Copying is deleted because the object holds a recorder
 * registration, a started socket layer and counted instance references that a copy would release
 * twice. Tests may swap the clock and the cfg.ini path before Start and read the listen retry
 * interval back.
 */
#pragma once
// The service core: start-up, the polled main loop, pause/resume and stop.
#include "CIniFile.h"
#include "CLogFile.h"
#include "CLogger.h"
#include "IControlApplication.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CConfigsDB;
class CControlServer;
class CPlayerInstance;

class CApplication : public IControlApplication {
public:
    explicit CApplication(bool videoFlag);
    ~CApplication();
    CApplication(const CApplication&) = delete;
    CApplication& operator=(const CApplication&) = delete;

    bool Start(bool serviceFlag);
    bool Tick();
    void Pause();
    void Resume();
    void Stop();
    void WaitPendingJobs();
    void SaveTimeCorrection(int64_t correctionMs);

    CLogger* GetLogger() { return &m_logger; }
    // For the control server's INIT.
    std::string GetVersionText() override;
    JSONValue GetInstancesJson(const std::string& markedId) override;
    const CIniFile& GetIni() const { return m_ini; }
    const std::string& GetDataDirectory() const { return m_dataDirectory; }
    CControlServer* GetControlServer() { return m_controlServer.get(); }
    CConfigsDB* GetMainConfigs() { return m_mainConfigs.get(); }
    const std::vector<CPlayerInstance*>& GetInstances() const { return m_instances; }

    // Monotonic clock seam, so the listen back-off can be driven by a test clock.
    void SetClockSource(std::function<uint64_t()> clock) { m_clock = std::move(clock); }
    uint32_t GetListenRetryInterval() const { return m_listenRetryInterval; }
    // cfg.ini is read from beside the program; tests point it elsewhere.
    void SetConfigPath(const std::string& path) { m_configPath = path; }

private:
    uint64_t Now() const;
    void ReleaseInstances();

    bool m_serviceFlag = false;
    bool m_videoFlag;
    CIniFile m_ini;
    std::string m_dataDirectory;
    CLogger m_logger;
    CLogFile m_logFile;
    bool m_logFileAttached = false;
    // Raw pointers, each holding one reference, dropped together by ReleaseInstances in the
    // destructor.
    std::vector<CPlayerInstance*> m_instances;
    std::unique_ptr<CControlServer> m_controlServer;
    std::unique_ptr<CConfigsDB> m_mainConfigs;
    bool m_wsaStarted = false;
    // Clock value of the last failed listen or restart attempt. It stays 0 until Start sees a
    // listen fail.
    uint64_t m_lastListenAttempt = 0;
    // Starts at the initial step; Tick doubles it after failed restarts up to 60000 and resets it
    // on success.
    uint32_t m_listenRetryInterval = 2000;
    std::function<uint64_t()> m_clock;
    std::string m_configPath;
    std::string m_listenAddress = "127.0.0.1";
    int m_listenPort = 27982;
};

extern CApplication* g_pApplication;
