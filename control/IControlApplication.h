#pragma once
// What the control server needs from the application that owns it. The player side implements
// it, so the control server never depends on the player.
#include <string>

#include "json/JSONValue.h"

class IControlInstance;

class IControlApplication {
public:
    // The program version text sent in INIT.
    virtual std::string GetVersionText() = 0;
    // The instance list as a JSON array, with "is_current" on the instance `markedId`.
    virtual JSONValue GetInstanceListJson(const std::string& markedId) = 0;
    // The instance that new clients are bound to.
    virtual std::string GetCurrentInstanceId() = 0;

    // The rest have the answers of an application without instances, so a server can be run
    // (and tested) with only the handshake's needs met.

    // Null when no instance has that id.
    virtual IControlInstance* GetControlInstance(const std::string&) { return nullptr; }

    // Instance list: add one (false at the maximum), make one current (false when unknown), and
    // remove one: 1 removed (`replacementId` is the instance that takes its place), 0 unknown,
    // -1 refused (it is the last one). Each also refuses (false, -1) what it cannot store.
    virtual bool AddInstance() { return false; }
    virtual bool SelectInstance(const std::string&) { return false; }
    virtual int DeleteInstance(const std::string&, std::string&) { return 0; }

    // The video process: id 0 announces it; only the installation's own program is accepted.
    virtual bool OpenVideoProcess(int) { return false; }
    virtual void ReportUpdateStatus(const std::string&, const std::string&) {}
    // False when the settings could not be stored.
    virtual bool SetUpdateSettings(const JSONValue&) { return false; }
    virtual JSONValue GetUpdateSettings() {
        JSONObject none;
        none.Create();
        return JSONValue(none);
    }
    // True while any instance plays.
    virtual bool IsPlaying() const { return false; }
    // The "Hardware-hash" request header value for the administrator session.
    virtual std::string GetHardwareHash() { return std::string(); }
    // The server stopped listening on its own (its listener failed): the owner listens again.
    virtual void OnControlServerStopped() {}

protected:
    virtual ~IControlApplication() = default;
};
