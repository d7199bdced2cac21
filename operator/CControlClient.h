#pragma once
// The operator console's end of the local control protocol. Every complete message from the
// service becomes one call of the listener; the client keeps the configuration groups the
// service sent, the player instance it follows and the service's version, and builds every
// message the console sends (one JSON object, compact, ended by its NUL).
//
// Threading: the GUI thread only (it polls the client from its timer).
// Failure policy: unparsable text, non-objects, unknown commands and messages bound to another
// instance are dropped; a builder called before the INIT handshake sends nothing; a message that
// could not be handed to the socket is reported by the builders that have a result.
#include <string>
#include <vector>

#include "CAITCPClient.h"
#include "IClientListener.h"
#include "JSONValue.h"

class CControlClient : public CAITCPClient {
public:
    // The client kind this program announces in its INIT answer.
    static const char* const kClientKind;  // "monitor"
    // Key under which ADMIN_LOGIN's login and password are scrambled (shared with the service).
    static const char* const kAdminLoginKey;  // "pkrt3-wemh82ovyB"

    CControlClient();
    ~CControlClient() override;

    // Set once, before Connect; not owned.
    void SetListener(IClientListener* listener) { m_listener = listener; }
    // Folder holding the Merrowdeck program that START_VIDEO runs; the default is this
    // program's own folder.
    void SetProgramDirectory(const std::string& directory) { m_programDirectory = directory; }
    const std::string& GetProgramDirectory() const { return m_programDirectory; }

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
    void SendTestPlay(const std::string& fileName, bool play, int volume, int type, int64_t time);  // after INIT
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
    // 1 not connected, 2 connecting (or waiting for the configuration), 3 failed, 4 ready,
    // 5 no storage path, 6 no account login.
    int GetConnectionState() const;

protected:
    void OnMessage(const std::string& text) override;
    void OnDisconnected() override;
    void OnFault(const std::string& what) override;

private:
    struct Command;
    static const Command kCommands[];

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

    IClientListener* m_listener = nullptr;
    bool m_initialised = false;
    JSONObject m_configs;
    std::string m_serverVersion;
    std::string m_currentInstance;
    std::string m_programDirectory;
};
