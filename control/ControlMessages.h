#pragma once
// Small pieces every command domain of the control server builds its messages with.
#include <string>

#include "CControlSession.h"
#include "IControlApplication.h"
#include "json/JSONValue.h"

class CAITCPClientRecord;
class IControlInstance;

// An object with its "cmd" set.
inline JSONValue ControlMessage(const char* cmd) {
    JSONValue message = MakeJSONObject();
    message["cmd"] = cmd;
    return message;
}

inline JSONValue EmptyJSONArray() {
    JSONArray array;
    array.Create();
    return JSONValue(array);
}

inline bool HasMember(JSONValue& value, const char* name) {
    return value.IsObject() && value.GetObject().HasMember(name);
}

// Null without an application or when no instance has that id.
inline IControlInstance* FindControlInstance(IControlApplication* application, const std::string& id) {
    return application ? application->GetControlInstance(id) : nullptr;
}

// The instance the client works with, or null.
inline IControlInstance* SessionInstance(IControlApplication* application, const CAITCPClientRecord* client) {
    CControlSession* session = CControlSession::Of(client);
    return session ? FindControlInstance(application, session->GetInstanceId()) : nullptr;
}
