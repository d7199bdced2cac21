#pragma once
// What the command domains need from the control server: its clients and the ways a message
// reaches them. The server implements it; everything runs on the service thread.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CAITCPClientRecord;
class JSONValue;

class IControlClients {
public:
    // Messages that wait (client, text; no client: to all) instead of going out.
    using HeldMessages = std::vector<std::pair<CAITCPClientRecord*, std::string>>;

    // Every client, including those marked for removal (IsDisconnecting).
    virtual const std::vector<CAITCPClientRecord*>& GetClients() const = 0;
    // Monotonic milliseconds, by the server's clock.
    virtual uint64_t Now() const = 0;

    // Serialises `message` and sends it with its NUL.
    virtual long SendMessage(CAITCPClientRecord* client, const JSONValue& message) = 0;
    // `text` is one serialised message; each sender adds the NUL.
    virtual long SendText(CAITCPClientRecord* client, const std::string& text) = 0;
    virtual int BroadcastText(const std::string& text) = 0;
    // To `client` when given, otherwise to every client subscribed to a bit of `mask`.
    virtual int SendToSubscribers(const std::string& text, uint32_t mask, CAITCPClientRecord* client) = 0;
    virtual int SendToClientsOfKind(const std::string& kind, const std::string& text) = 0;
    // While `held` is set, every message sent waits there instead of going out: a step whose
    // answer must precede what the step itself pushes. Null sends again.
    virtual void HoldMessages(HeldMessages* held) = 0;

protected:
    virtual ~IControlClients() = default;
};
