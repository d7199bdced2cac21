#pragma once
// The control commands about the account: the administrator login of a console and, with its
// session, the account's locations and connecting one of them. The HTTP requests themselves
// run in CClientHttpFlows; these commands check what the client sent and answer what could
// not be started.
class CAITCPClientRecord;
class CClientHttpFlows;
class CLogger;
class IControlApplication;
class JSONValue;
class IControlClients;

class CAccountCommands {
public:
    // Shared with the operator console, which enciphers the administrator's login and password
    // with it; the loopback-only listener is what keeps them off the network.
    static constexpr const char* kAdminPasswordKey = "pkrt3-wemh82ovyB";

    CAccountCommands(IControlClients& clients, IControlApplication* application, CClientHttpFlows& flows,
                     CLogger* logger);

    void HandleAdminLogin(JSONValue& message, CAITCPClientRecord* client);
    void HandleGetLocations(JSONValue& message, CAITCPClientRecord* client);
    void HandleConnectLocation(JSONValue& message, CAITCPClientRecord* client);

private:
    IControlClients& m_clients;
    IControlApplication* m_application;
    CClientHttpFlows& m_flows;
    CLogger* m_logger;
};
