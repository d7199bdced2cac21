#pragma once
// The service core: start-up, the main loop, pause/resume and stop. The loop dispatches what
// each part registered: the instances' parts arm their own timers, the control server its
// sockets; the application itself watches the control port's listening, the video process
// and, in the video process, the SDL window's events.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IControlApplication.h"
#include "instance/IInstanceHost.h"
#include "json/JSONValue.h"
#include "log/CLogFile.h"
#include "log/CLogger.h"
#include "platform/event/CDeferEvent.h"
#include "platform/event/CEventLoop.h"
#include "platform/event/CSocketEvent.h"
#include "platform/event/CTimerEvent.h"
#include "platform/process/CProcessHandle.h"
#include "util/CIniFile.h"

class CClockChangeEvent;
class CConfigsDB;
class CControlServer;
class CHttpDriver;
class CPlayerInstance;

class CVideoManager;

class CApplication : public IControlApplication, public IInstanceHost {
public:
    explicit CApplication(bool videoFlag);
    ~CApplication();
    CApplication(const CApplication&) = delete;
    CApplication& operator=(const CApplication&) = delete;

    bool Start(bool serviceFlag);
    // Dispatches the main loop until a stop is requested.
    void Run();
    // One wait and dispatch of at most maxWaitMs (tests drive the service with it).
    bool RunOnce(int64_t maxWaitMs);
    CEventLoop& GetEventLoop() override { return m_loop; }
    // Every HTTP request of the service runs on this one driver of the loop.
    CHttpDriver& GetHttpDriver() override { return *m_httpDriver; }
    void Pause();
    void Resume();
    void Stop();
    void SaveTimeCorrection(int64_t correctionMs) override;
    // The kernel reports that the system clock was set (the clock-change event's handler; tests
    // that step a loop-time clock call it as the kernel would).
    void OnSystemClockChanged();

    CLogger* GetLogger() { return &m_logger; }
    // For the control server's INIT.
    std::string GetVersionText() override;
    JSONValue GetInstanceListJson(const std::string& markedId) override;
    std::string GetCurrentInstanceId() override;
    IControlInstance* GetControlInstance(const std::string& id) override;
    bool AddInstance() override { return CreateInstance(); }
    bool SelectInstance(const std::string& id) override { return SetCurrentInstance(id) != nullptr; }
    int DeleteInstance(const std::string& id, std::string& replacementId) override;
    std::string GetHardwareHash() override;
    void OnControlServerStopped() override;
    const std::string& GetDataDirectory() const { return m_dataDirectory; }
    CControlServer* GetControlServer() { return m_controlServer.get(); }
    // The server clock correction read from main_cfg.db at start, in milliseconds.
    int64_t GetTimeCorrection() const { return m_timeCorrection; }
    const std::vector<CPlayerInstance*>& GetInstances() const { return m_instances; }
    // The key under which instances keep the stored password and token.
    const std::string& GetCredentialKey() const override { return m_credentialKey; }

    // IApplicationSettings (with the update settings below)
    JSONValue GetAudioDeviceNames() const override;
    JSONValue GetAudioDrivers() const override;

    // Instance list.
    static constexpr size_t kMaxInstances = 10;
    JSONValue GetInstancesJson(const CPlayerInstance* marked) const;
    // False at the maximum, or when the list with the new instance cannot be stored.
    bool CreateInstance();
    // Null when the id is unknown or the choice could not be stored (nothing changes then).
    CPlayerInstance* SetCurrentInstance(const std::string& id);
    CPlayerInstance* FindInstance(const std::string& id) const;
    CPlayerInstance* GetCurrentInstance() const { return FindInstance(m_currentInstanceId); }
    // The instance that takes its place; null when it is unknown, the last one, or when the list
    // without it cannot be stored (it stays then).
    CPlayerInstance* RemoveInstance(const std::string& id);
    // Called by an instance whose configs.db vanished while paused; false when it stays (as for
    // RemoveInstance).
    bool RemoveInstanceOnResume(CPlayerInstance* instance) override;
    bool IsPlaying() const override;
    // An instance started or stopped playing: the updater hears of it.
    void OnPlaybackChanged() override;
    // An instance found video: the video process brings SDL's video up for its window.
    void OnVideoContent() override;
    void ReportUpdateStatus(const std::string& status, const std::string& detail) override;
    // Stores "auto_install" and "install_time", those given, both or neither; false when not stored.
    bool SetUpdateSettings(const JSONValue& settings) override;
    JSONValue GetUpdateSettings() override;

    // Video child: the separate video process that Quillane starts. Id 0 announces it.
    CVideoManager* GetVideoManager() override { return m_videoManager.get(); }
    bool OpenVideoProcess(int pid) override;
    // The video process's end, seen through its descriptor: false once it has ended (the
    // instances have resumed then), true while it runs.
    bool CheckVideoProcess();
    // The announced video process did not name itself within the time: playback goes on.
    void CheckVideoAnnouncement();
    bool HasVideoProcess() const { return m_videoProcess.IsOpen(); }
    bool IsVideoAnnounced() const { return m_videoAnnounced; }
    // Only this program's own executable (in video mode) is accepted as the video process.
    void SetVideoProgramPath(const std::string& path) { m_videoProgramPath = path; }
    static constexpr uint32_t kVideoAnnounceTimeoutMs = 30000;

    // Monotonic clock seam, so the listen back-off and the announcement's time-out can be
    // driven by a test clock.
    void SetClockSource(std::function<uint64_t()> clock) { m_clock = std::move(clock); }
    uint32_t GetListenRetryInterval() const { return m_listenRetryInterval; }
    // The listen retry's timer callback: listens again once the retry interval has passed since
    // the last attempt (by the clock source), else sets the timer for then.
    void CheckListening();
    // cfg.ini is read from beside the program; tests point it elsewhere.
    void SetConfigPath(const std::string& path) { m_configPath = path; }

private:
    uint64_t Now() const;
    void ReleaseInstances();
    void ScheduleListenRetry();
    void LoadInstanceList();
    bool StoreInstanceList();
    // The current instance in memory, told to the control server; nothing stored.
    void MakeCurrent(const std::string& id);
    // Stops and destroys an instance already out of the list, together with its files.
    void DiscardInstance(CPlayerInstance* inst);
    CPlayerInstance* NewInstance(const std::string& id, const std::string& dataPath);

    bool m_serviceFlag = false;
    bool m_videoFlag;
    // First: instances and their parts put their events on it when they are made.
    CEventLoop m_loop;
    std::unique_ptr<CHttpDriver> m_httpDriver;
    // The video process's end is watched through its descriptor while it runs.
    void WatchVideoProcess();
    std::unique_ptr<CSocketEvent> m_videoExit;
    CTimerEvent m_videoAnnounceTimer{m_loop, [this] { CheckVideoAnnouncement(); }};
    // Video mode only: the SDL video side of the instances' windows. SDL's event queue has no
    // descriptor to wait on, so while a window is up its events are taken every 50 ms.
    std::unique_ptr<CVideoManager> m_videoManager;
    // The system clock was set: the server-time correction takes the step, and the instances
    // look at what runs by the wall clock at once.
    std::unique_ptr<CClockChangeEvent> m_clockChange;
    static constexpr int64_t kVideoEventsMs = 50;
    void PumpVideo();
    CTimerEvent m_videoPumpTimer{m_loop, [this] { PumpVideo(); }};
    CIniFile m_ini;
    std::string m_dataDirectory;
    CLogger m_logger;
    CLogFile m_logFile;
    bool m_logFileAttached = false;
    // Owned here: destroyed by ReleaseInstances and RemoveInstance.
    std::vector<CPlayerInstance*> m_instances;
    std::unique_ptr<CControlServer> m_controlServer;
    std::unique_ptr<CConfigsDB> m_mainConfigs;
    int64_t m_timeCorrection = 0;
    bool m_wsaStarted = false;
    // A failed listen is tried again from this timer, at the back-off interval.
    CTimerEvent m_listenTimer;
    bool m_stopping = false;
    uint64_t m_lastListenAttempt = 0;
    uint32_t m_listenRetryInterval = 2000;
    std::function<uint64_t()> m_clock;
    std::string m_configPath;
    std::string m_credentialKey;
    std::string m_currentInstanceId;
    CProcessHandle m_videoProcess;
    bool m_videoAnnounced = false;
    uint64_t m_videoAnnouncedAt = 0;
    std::string m_videoProgramPath;
    std::string m_listenAddress = "127.0.0.1";
    int m_listenPort = 27982;
};

extern CApplication* g_pApplication;
