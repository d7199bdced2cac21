#pragma once
// The settings groups a control client reads and writes for one player instance
// (GET_CONFIGS / SET_CONFIGS): "audio_device", "storage", "account", "update" and
// "connection", each checked before anything is stored. (The "video" window settings are
// CInstanceVideo's.)
// A group that is refused leaves what is stored and in force as it was.
#include <functional>
#include <string>

#include "json/JSONValue.h"

class CConfigsDB;
class CLogger;
class CPlayerAccount;
class CSoundDevice;
class IApplicationSettings;

class CInstanceSettings {
public:
    struct Actions {
        // Moves the storage to an absolute folder; false when it cannot be set up there.
        std::function<bool(const std::string&)> initStorage;
        // Asks the server's clock and time zone at once (a new account).
        std::function<void()> requestTime;
    };

    // `application` may be null (then no device lists and no update settings).
    CInstanceSettings(CConfigsDB& configs, CLogger& logger, IApplicationSettings* application, CPlayerAccount& account,
                      CSoundDevice& sound, Actions actions);

    JSONValue GetConfigs(const std::string& group);
    bool SetConfigs(const std::string& group, const JSONValue& values);

private:
    bool SetAudioDeviceConfigs(JSONValue values);
    bool SetStorageConfigs(JSONValue values);
    bool SetAccountConfigs(JSONValue values);

    CConfigsDB& m_configs;
    CLogger& m_logger;
    IApplicationSettings* m_application;
    CPlayerAccount& m_account;
    CSoundDevice& m_sound;
    Actions m_actions;
};
