#pragma once
// The operator console's end of the local control protocol. The client watches its own socket
// from the Qt event loop and turns every complete message from the service into one signal; it
// keeps the configuration groups the service sent, the player instance it follows and the
// service's version, and builds every message the console sends (one JSON object, compact,
// ended by its NUL).
//
// Threading: the GUI thread only. Signals are emitted from inside Poll, one message at a time,
// in arrival order; a slot may send, close or reconnect, but must not delete the client. Texts
// are UTF-8; JSON handles are shared with the message, so a slot may keep them.
// Failure policy: unparsable text, non-objects, unknown commands and messages bound to another
// instance are dropped (faultReported tells the first two); a builder called before the INIT
// handshake sends nothing; a message that could not be handed to the socket is reported by the
// builders that have a result.
#include <QObject>
#include <QtGlobal>
#include <string>
#include <vector>

#include "json/JSONValue.h"
#include "net/CAITCPClient.h"

class CSocketWatcher;
class IClientListener;

class CControlClient : public QObject, public CAITCPClient {
    Q_OBJECT
public:
    // The client kind this program announces in its INIT answer.
    static const char* const kClientKind;  // "monitor"
    // Key under which ADMIN_LOGIN's login and password are scrambled (shared with the service).
    static const char* const kAdminLoginKey;  // "pkrt3-wemh82ovyB"

    explicit CControlClient(QObject* parent = nullptr);
    ~CControlClient() override;

    // As CAITCPClient's; afterwards the client watches whatever socket it then has.
    bool Connect(const std::string& host, int port);
    void Close();
    bool Poll();
    // While off, the client leaves its socket alone (nothing is read, nothing reported) until
    // it is switched on again; on by default. The window switches it off while the service
    // does not run.
    void SetWatching(bool on);
    bool IsWatching() const { return m_watching; }

    // Folder holding the Merrowdeck program that START_VIDEO runs; the default is this
    // program's own folder.
    void SetProgramDirectory(const std::string& directory) { m_programDirectory = directory; }
    const std::string& GetProgramDirectory() const { return m_programDirectory; }
    // Connects every signal to the matching operation of `listener` (not owned), for code that
    // still hears the client through that interface.
    void SetListener(IClientListener* listener);

    // Builders. Those marked "after INIT" send nothing before the handshake (and return false
    // where they have a result); a result is true when the whole message was handed over.
    bool SendAdminLogin(const std::string& login, const std::string& password,
                        const std::string& encryption);       // after INIT
    bool SendConnectLocation(const std::string& locationId);  // after INIT
    void SendCreateInstance();
    void SendDeleteInstance(const std::string& instance);
    void SendGetConfigs(const std::string& group);
    bool SendGetLocations();                                                                        // after INIT
    void SendCommand(const std::string& command);                                                   // after INIT
    void SendInstallUpdate();                                                                       // after INIT
    void SendSetMute(bool mute);                                                                    // after INIT
    void SendOpenVideo();                                                                           // after INIT
    bool SendTestPlay(const std::string& fileName, bool play, int volume, int type, int64_t time);  // after INIT
    void SendSetVolume(float volume);                                                               // after INIT
    void SendSetAudioConfig(const std::string& deviceName, const std::string& driver,
                            int channelsMode);  // after INIT
    void SendSetInstance(const std::string& instance);
    void SendSetStoragePath(const std::string& path);                            // after INIT
    bool SendSetUpdateConfig(bool autoInstall, const std::string& installTime);  // after INIT
    void SendSubscribe(const std::string& target);                               // after INIT
    void SendUnsubscribe(const std::string& target);                             // after INIT

    // Accessors over the kept configuration groups, with their defaults when absent.
    std::string GetStoragePath() const;
    std::string GetAccountLogin() const;
    std::string GetInstallTime() const;
    bool GetAutoInstall() const;
    // Appends the device (driver) names to `list`; returns the one in use, or "".
    std::string GetAudioDeviceNames(std::vector<std::string>& list) const;
    std::string GetAudioDrivers(std::vector<std::string>& list) const;
    // The channel modes, each entry's "current" set to whether it is the mode in use.
    JSONArray GetChannelsModes();
    const std::string& GetServerVersion() const { return m_serverVersion; }
    const std::string& GetCurrentInstance() const { return m_currentInstance; }
    bool IsInitialised() const { return m_initialised; }
    // What the main window makes of the connection: which page it shows, and whether it
    // connects again. From kReady on the configuration has arrived.
    enum EConnectionState {
        kNotConnected = 1,      // no socket: the main window connects
        kConnecting = 2,        // connecting, or connected and waiting for the configuration
        kConnectionFailed = 3,  // the connection failed: the main window connects again
        kReady = 4,             // configured: the main tabs
        kNoStoragePath = 5,     // the service has no storage path yet: its set-up page
        kNoAccountLogin = 6,    // the service has no account login yet: its set-up page
    };
    EConnectionState GetConnectionState() const;

signals:
    // The connection completed, ended after it had completed, or failed (the text says how).
    void connected();
    void disconnected();
    void connectionFailed(const std::string& error);
    // Bad input that was dropped, or a request the client could not carry out.
    void faultReported(const std::string& what);

    // One per message. INIT gives instancesReceived and then currentInstanceChanged with
    // `removed` "".
    void instancesReceived(const JSONArray& instances);
    void currentInstanceChanged(const std::string& instance, const std::string& removed);
    // The kept configuration groups changed; read them through the accessors.
    void configsChanged();
    void configsResult(const JSONValue& message);
    // The played and queued items, each entry completed; a null handle when nothing changed.
    void playlistReceived(const JSONArray& playlist);
    void playbackInfoReceived(const JSONArray& items);
    void loginResult(const std::string& code, const std::string& desc);
    void stateReceived(const JSONObject& state);
    void journalRecordsReceived(const JSONArray& records);
    void titleReceived(const std::string& instance, const std::string& name, const std::string& group,
                       const std::string& project);
    void authStatusReceived(const std::string& status, qint64 finishTimestamp);
    void stopForUpdate(bool startNotifier, const std::string& notifierFile);
    void updateReady(bool ready, const std::string& version);
    void testPlaybackPosition(qint64 pos, qint64 len);
    void testPlaybackStopped();
    // "ERROR" and "" when the reply lacks either member.
    void adminLoginResult(const std::string& code, const std::string& desc);
    void locationsReceived(const std::string& result, const JSONArray& root);
    void locationConnectResult(const std::string& code, const std::string& desc);
    void errorReceived(const std::string& error);

protected:
    void OnMessage(const std::string& text) override;
    void OnConnected() override;
    void OnDisconnected() override;
    void OnFault(const std::string& what) override;

private:
    struct Command;
    static const Command kCommands[];

    // Makes the watcher follow the socket while watching is on.
    void Watch();
    void OnSocketReady();
    // Reports a failure that the last call ended in.
    void ReportNewError(bool hadError);

    bool SendMessage(const JSONValue& message);
    bool SendAfterInit(const JSONValue& message);
    void AnswerInit(JSONValue& message);

    void HandleInit(JSONValue& message);
    void HandleSetInstances(JSONValue& message);
    void HandleSetCurrentInstance(JSONValue& message);
    void HandleSetConfigs(JSONValue& message);
    void HandleSetConfigsResult(JSONValue& message);
    void HandleSetPlaylist(JSONValue& message);
    void HandleSetPlaybackInfo(JSONValue& message);
    void HandleLoginResult(JSONValue& message);
    void HandleSetState(JSONValue& message);
    void HandleAddJournalRecords(JSONValue& message);
    void HandleSetTitle(JSONValue& message);
    void HandleSetAuthStatus(JSONValue& message);
    void HandleStopForUpdate(JSONValue& message);
    void HandleUpdateReady(JSONValue& message);
    void HandleTestPlayback(JSONValue& message);
    void HandleAdminLoginResult(JSONValue& message);
    void HandleSetLocations(JSONValue& message);
    void HandleLocationConnectResult(JSONValue& message);
    void HandleStartVideo(JSONValue& message);
    void HandleShowError(JSONValue& message);

    // The group object `name` of the kept configs, or null when there is none.
    const JSONValue* Group(const char* name) const;

    bool m_initialised = false;
    JSONObject m_configs;
    std::string m_serverVersion;
    std::string m_currentInstance;
    std::string m_programDirectory;

    bool m_watching = true;
    CSocketWatcher* m_watcher;
};
