#include "instance/CInstanceSettings.h"

#include <utility>
#include <vector>

#include "account/CPlayerAccount.h"
#include "db/CConfigsDB.h"
#include "instance/IApplicationSettings.h"
#include "json/CJSONFields.h"
#include "log/CLogger.h"
#include "platform/fs/PlatformPaths.h"
#include "playback/CSoundDevice.h"
#include "util/TextConvert.h"

namespace {
struct IntRange {
    const char* name;
    int64_t low, high, fallback;
};
// Values outside these ranges cannot open any device: they are refused, not stored.
const IntRange kAudioRanges[] = {
    {"num_channels", 1, 8, 2},
    {"sample_rate", 8000, 192000, 44100},
    {"num_saples", 64, 65535, 4608},
    {"channels_mode", 0, 5, 0},
};

JSONValue AudioDefault(const std::string& name) {
    for (const IntRange& r : kAudioRanges)
        if (name == r.name) return JSONValue(static_cast<long long>(r.fallback));
    return JSONValue("");
}

// The "channels_mode" values 0..5 with their names.
JSONValue ChannelModes() {
    static const char* const names[] = {"stereo",           "mono_left",       "mono_right",
                                        "stereo_front_5_1", "stereo_back_5_1", "stereo_center_sw_5_1"};
    JSONValue list = MakeJSONArray();
    for (int i = 0; i < 6; ++i) {
        JSONValue mode = MakeJSONObject();
        mode["value"] = i;
        mode["name"] = names[i];
        list.GetArray().PushBack(mode);
    }
    return list;
}
}  // namespace

CInstanceSettings::CInstanceSettings(CConfigsDB& configs, CLogger& logger, IApplicationSettings* application,
                                     CPlayerAccount& account, CSoundDevice& sound, Actions actions)
    : m_configs(configs),
      m_logger(logger),
      m_application(application),
      m_account(account),
      m_sound(sound),
      m_actions(std::move(actions)) {}

JSONValue CInstanceSettings::GetConfigs(const std::string& group) {
    JSONValue result = MakeJSONObject();
    if (group == "all") {
        for (const char* name : {"audio_device", "storage", "account", "update", "connection"})
            result[name] = GetConfigs(name);
        return result;
    }
    if (group == "audio_device") {
        result["name"] = m_configs.GetValue("audio_device", "name", JSONValue(""));
        for (const IntRange& r : kAudioRanges)
            result[r.name] = m_configs.GetValue("audio_device", r.name, AudioDefault(r.name));
        if (m_application) {
            result["names"] = m_application->GetAudioDeviceNames();
            result["drivers"] = m_application->GetAudioDrivers();
        }
        result["modes"] = ChannelModes();
    } else if (group == "storage") {
        result["path"] = m_configs.GetValue("storage", "path", JSONValue(""));
    } else if (group == "account") {
        // Neither the token nor anything derived from it leaves the service.
        std::string token = m_configs.GetValue("auth", "token", JSONValue("")).AsString();
        bool hasToken = !token.empty();
        WipeString(token);
        result["login"] = hasToken ? m_configs.GetValue("auth", "identity", JSONValue("")).AsString() : std::string();
        result["password"] = hasToken ? "*****" : "";
        result["authorized"] = m_account.IsAuthorized();
    } else if (group == "update") {
        if (m_application) result = m_application->GetUpdateSettings();
    } else if (group == "connection") {
        result["hostname"] = m_configs.GetValue("connection", "hostname", JSONValue(m_account.GetDefaultHostname()));
    }
    return result;
}

bool CInstanceSettings::SetConfigs(const std::string& group, const JSONValue& valuesIn) {
    JSONValue values = valuesIn;
    if (!values.IsObject()) return false;
    if (group == "audio_device") return SetAudioDeviceConfigs(values);
    if (group == "storage") return SetStorageConfigs(values);
    if (group == "account") return SetAccountConfigs(values);
    if (group == "update") return m_application && m_application->SetUpdateSettings(values);
    return group == "connection";
}

bool CInstanceSettings::SetAudioDeviceConfigs(JSONValue values) {
    JSONObject& given = values.GetObject();
    for (const IntRange& r : kAudioRanges) {
        if (!given.HasMember(r.name)) continue;
        const JSONValue& v = values.Get(r.name);
        int64_t n = v.AsInt64();
        if (!v.IsNumber() || n < r.low || n > r.high) {
            m_logger.Log(LL_ERROR) << "Audio device setting " << r.name << " out of range: " << SerializeJSON(v);
            return false;
        }
    }
    if (given.HasMember("name") && !values["name"].IsString()) {
        m_logger.Log(LL_ERROR) << "Audio device name is not a text";
        return false;
    }
    // Keep what is in force, so a device that does not open can be given back.
    std::vector<std::pair<std::string, JSONValue>> wanted, previous;
    for (const char* name : {"name", "num_channels", "sample_rate", "num_saples", "channels_mode"}) {
        if (!given.HasMember(name)) continue;
        previous.emplace_back(name, m_configs.GetValue("audio_device", name, AudioDefault(name)));
        wanted.emplace_back(name, values[name]);
    }
    // All of them or none: the device is set up from what is stored.
    if (!m_configs.SetValues("audio_device", wanted)) {
        m_logger.Log(LL_ERROR) << "Audio device settings not stored; the device keeps the settings in force";
        return false;
    }
    if (m_sound.Setup()) return true;
    m_logger.Log(LL_ERROR) << "Audio device can't be set up with the new settings; previous settings restored";
    if (!m_configs.SetValues("audio_device", previous))
        m_logger.Log(LL_ERROR) << "Previous audio device settings not stored again";
    m_sound.Setup();
    return false;
}

bool CInstanceSettings::SetStorageConfigs(JSONValue values) {
    if (!values.GetObject().HasMember("path") || !values["path"].IsString()) return false;
    std::string path = values["path"].AsString();
    // An empty or relative path would put the media and storage.db into the service's
    // working folder.
    if (!IsAbsolutePath(path)) {
        m_logger.Log(LL_ERROR) << "Refusing storage path \"" << path << "\": not an absolute path";
        return false;
    }
    const std::string previous = m_configs.GetValue("storage", "path", JSONValue("")).AsString();
    if (!m_actions.initStorage(path)) return false;
    if (m_configs.SetValue(JSONValue(path), "storage", "path")) return true;
    // A path that is not stored would be left at the next start: go back to the one that is.
    m_logger.Log(LL_ERROR) << "Storage path \"" << path << "\" not stored; going back to \"" << previous << "\"";
    if (!previous.empty() && !m_actions.initStorage(previous))
        m_logger.Log(LL_ERROR) << "Can't go back to the storage path \"" << previous << "\"";
    return false;
}

bool CInstanceSettings::SetAccountConfigs(JSONValue values) {
    // Both in their text form; one that is missing or has none (an object, an array) leaves
    // the text empty, which the account refuses.
    const CJSONFields fields(values);
    std::string identity, token;
    fields.GetText("identity", identity);
    fields.GetText("token", token);
    if (!m_account.ApplyAccount(identity, std::move(token))) return false;
    // The new account's server clock and time zone are wanted before anything is synchronised.
    if (m_actions.requestTime) m_actions.requestTime();
    return true;
}
