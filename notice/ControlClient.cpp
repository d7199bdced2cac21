#include "ControlClient.h"

#include "json/JSONValue.h"

ControlClient::~ControlClient() = default;

void ControlClient::SendText(const std::string& text) {
    // The text's own NUL goes out as the message terminator.
    SendString(text.c_str(), static_cast<int>(text.size()) + 1);
}

void ControlClient::OnDisconnected() {
    m_initialised = false;
    m_reported = false;
}

void ControlClient::OnMessage(const std::string& text) {
    // Only a whole, valid JSON object counts: a cut-off text must not pass for a command.
    JSONValue message;
    if (!ParseJSONChecked(text, message) || !message.IsObject()) return;
    const JSONValue& cmd = message.Get("cmd");
    if (!cmd.IsString()) return;
    if (cmd == "INIT") {
        JSONValue answer = MakeJSONObject();
        answer["client"] = "brevetta";
        answer["cmd"] = "INIT";
        SendText(SerializeJSON(answer));
        JSONValue ask = MakeJSONObject();
        ask["cmd"] = "GET_CONFIGS";
        ask["group"] = "all";
        SendText(SerializeJSON(ask));
        m_initialised = true;
    } else if (cmd == "SET_CONFIGS") {
        // Settings that arrive before the handshake are not the service's answer to us.
        if (!m_initialised || m_reported) return;
        m_reported = true;
        if (m_onSetConfigs) m_onSetConfigs();
    }
}
