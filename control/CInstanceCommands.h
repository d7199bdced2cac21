#pragma once
// The control commands about instances and their settings: the instance list (create, select,
// delete), the settings groups, and the state and journal subscriptions of a client.
#include <string>

class CAITCPClientRecord;
class CControlPushes;
class IControlApplication;
class IControlClients;
class JSONValue;

class CInstanceCommands {
public:
    CInstanceCommands(IControlClients& clients, IControlApplication* application, CControlPushes& pushes);

    void HandleGetConfigs(JSONValue& message, CAITCPClientRecord* client);
    void HandleSetConfigs(JSONValue& message, CAITCPClientRecord* client);
    void HandleSubscribe(JSONValue& message, CAITCPClientRecord* client);
    void HandleUnsubscribe(JSONValue& message, CAITCPClientRecord* client);
    void HandleCreateInstance(JSONValue& message, CAITCPClientRecord* client);
    void HandleSetInstance(JSONValue& message, CAITCPClientRecord* client);
    void HandleDeleteInstance(JSONValue& message, CAITCPClientRecord* client);

    // Binds the client to `instanceId` and sends what a client of that instance needs.
    void SetCurrentInstance(CAITCPClientRecord* client, const std::string& instanceId, const std::string& removed);
    // Clients bound to `removedId` move to `replacementId` (SET_CURRENT_INSTANCE with "removed").
    void MoveInstanceClients(const std::string& removedId, const std::string& replacementId);

private:
    IControlClients& m_clients;
    IControlApplication* m_application;
    CControlPushes& m_pushes;
};
