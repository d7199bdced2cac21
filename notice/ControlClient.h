#pragma once
// Brevetta's end of the control channel. It answers the service's INIT as client kind
// "brevetta", asks for all settings, and reports the first SET_CONFIGS after that handshake:
// the service answering means it runs again, so Quillane can come back. Everything else the
// service sends, and text that is not a JSON object, is ignored.
#include <functional>
#include <string>

#include "net/CAITCPClient.h"

class ControlClient : public CAITCPClient {
public:
    ControlClient() = default;
    ~ControlClient() override;

    // Called once per connection, on the first SET_CONFIGS after INIT was answered.
    void SetConfigsHandler(std::function<void()> handler) { m_onSetConfigs = std::move(handler); }
    // True once INIT was answered on the current connection.
    bool IsInitialised() const { return m_initialised; }

protected:
    void OnMessage(const std::string& text) override;
    void OnDisconnected() override;

private:
    void SendText(const std::string& text);

    std::function<void()> m_onSetConfigs;
    bool m_initialised = false;
    bool m_reported = false;
};
