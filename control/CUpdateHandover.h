#pragma once
// The update hand-over between the updater and the other clients of the control server: the
// updater asks the consoles to stop (STOP_FOR_UPDATE), hears when only it is left
// (STOPPED_FOR_UPDATE), announces a ready update to the monitors (UPDATE_READY), and is told
// the update settings and whether anything plays (SET_PARAMS, SET_PLAYBACK).
#include <cstddef>
#include <cstdint>
#include <string>

class CAITCPClientRecord;
class CControlPushes;
class CLogger;
class IControlApplication;
class IControlClients;
class JSONValue;

class CUpdateHandover {
public:
    // The longest notifier path STOP_FOR_UPDATE forwards (a file path, not a payload).
    static constexpr size_t kMaxNotifierPathBytes = 4096;
    // The longest version UPDATE_READY passes on.
    static constexpr size_t kMaxUpdateVersionBytes = 64;

    CUpdateHandover(IControlClients& clients, IControlApplication* application, CControlPushes& pushes,
                    CLogger* logger);

    // Commands (STOP_FOR_UPDATE, UPDATE_READY and REPORT_UPDATE_STATUS come only from the updater).
    void HandleStopForUpdate(JSONValue& message, CAITCPClientRecord* client);
    void HandleUpdateReady(JSONValue& message, CAITCPClientRecord* client);
    void HandleInstallUpdate(JSONValue& message, CAITCPClientRecord* client);
    void HandleReportUpdateStatus(JSONValue& message, CAITCPClientRecord* client);

    // The updater completed INIT: it hears the update settings and the playback state.
    void GreetUpdater();
    // Another client completed INIT. False: a console restarted by the update notice too early,
    // which the update is about to replace (the caller drops it). Otherwise the client hears a
    // ready update.
    bool AdmitClient(CAITCPClientRecord* client);
    // The updater left: whatever it was about to install will not come.
    void OnUpdaterLeft();

    // STOPPED_FOR_UPDATE once no client but the updater is left.
    void CheckStoppedForUpdate();
    // Pushes SET_PLAYBACK to the updater when the application's playback changed since the last push.
    void CheckPlaybackChange();

    bool IsStopForUpdate() const { return m_stopForUpdate; }
    bool IsUpdateReady() const { return m_updateReady; }

private:
    void SetUpdateReady(bool ready, const std::string& version);
    void SendUpdaterPlayback();

    IControlClients& m_clients;
    IControlApplication* m_application;
    CControlPushes& m_pushes;
    CLogger* m_logger;
    bool m_stopForUpdate = false;
    uint64_t m_stopForUpdateTime = 0;  // monotonic ms
    bool m_updateReady = false;
    std::string m_updateVersion;
    bool m_playbackKnown = false;
    bool m_lastPlayback = false;
};
