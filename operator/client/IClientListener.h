#pragma once
// What the operator console hears from the Merrowdeck service, one operation per kind of
// message, for code that prefers an interface to the control client's signals:
// CControlClient::SetListener connects each signal to its operation. Called on the GUI thread
// from inside the client's Poll, one message at a time, in arrival order. Texts are UTF-8; JSON
// handles are shared with the message, so a listener may keep them.
#include <cstdint>
#include <string>

#include "json/JSONValue.h"

class IClientListener {
public:
    // The connection closed after it had completed.
    virtual void OnDisconnected() = 0;
    // The kept configuration groups changed; read them through the client's accessors.
    virtual void OnSetConfigs() = 0;
    virtual void OnSetConfigsResult(const JSONValue& message) = 0;
    // The played and queued items, each entry completed; a null handle when nothing changed.
    virtual void OnSetPlaylist(const JSONArray& playlist) = 0;
    virtual void OnSetPlaybackInfo(const JSONArray& items) = 0;
    virtual void OnLoginResult(const std::string& code, const std::string& desc) = 0;
    virtual void OnSetState(const JSONObject& state) = 0;
    virtual void OnAddJournalRecords(const JSONArray& records) = 0;
    virtual void OnSetTitle(const std::string& instance, const std::string& name, const std::string& group,
                            const std::string& project) = 0;
    virtual void OnSetAuthStatus(const std::string& status, int64_t finishTimestamp) = 0;
    virtual void OnStopForUpdate(bool startNotifier, const std::string& notifierFile) = 0;
    virtual void OnUpdateReady(bool ready, const std::string& version) = 0;
    virtual void OnTestPlaybackPos(int64_t pos, int64_t len) = 0;
    virtual void OnTestPlaybackStop() = 0;
    // "ERROR" and "" when the reply lacks either member.
    virtual void OnAdminLoginResult(const std::string& code, const std::string& desc) = 0;
    virtual void OnSetLocations(const std::string& result, const JSONArray& root) = 0;
    virtual void OnLocationConnectResult(const std::string& code, const std::string& desc) = 0;
    virtual void OnSetInstances(const JSONArray& instances) = 0;
    // `removed` is "" after INIT.
    virtual void OnSetCurrentInstance(const std::string& instance, const std::string& removed) = 0;
    virtual void OnShowError(const std::string& error) = 0;

protected:
    ~IClientListener() = default;
};
