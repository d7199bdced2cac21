#pragma once
// The HTTP requests the control server runs on behalf of its clients: the administrator login,
// the account's locations and a location's token. Each runs on the client's own HTTP session
// (CControlSession); when one finishes, the loop is woken and the client gets its answer.
#include <string>

#include "CControlSession.h"

class CAITCPClientRecord;
class CDeferEvent;
class CHttpDriver;
class CLogger;
class IAsyncRequest;
class IControlApplication;
class IControlClients;
class IControlInstance;

class CClientHttpFlows {
public:
    // `wake` is scheduled when a request finishes; its callback calls Poll inside a pass.
    CClientHttpFlows(IControlClients& clients, IControlApplication* application, CDeferEvent& wake, CLogger* logger);

    // The HTTP driver the sessions' requests run on.
    void SetHttpDriver(CHttpDriver* driver) { m_httpDriver = driver; }

    // Each starts its request, replacing one of the same kind still running; false when it
    // could not be started (the caller answers the client).
    // The first login creates the session's HTTP session, on the current instance's server.
    bool StartAdminLogin(CControlSession& session, IControlInstance& current, IControlInstance& own,
                         const std::string& login, const std::string& password);
    bool StartLocations(CControlSession& session, IControlInstance& instance);
    // The token is meant for the session's instance at this moment.
    bool StartLocationToken(CControlSession& session, const std::string& locationId);

    // Answers the clients whose requests finished and releases those requests.
    void Poll();

private:
    // A session request finished: answered at the end of the dispatch.
    static void OnRequestDone(IAsyncRequest* request, void* flows);
    void Watch(CControlSession& session, CControlSession::ERequestSlot slot);
    void FinishAdminLogin(CAITCPClientRecord* client, IAsyncRequest* request);
    void FinishLocations(CAITCPClientRecord* client, IAsyncRequest* request);
    void FinishLocationToken(CAITCPClientRecord* client, CControlSession* session, IAsyncRequest* request);
    void SendLocationConnectResult(CAITCPClientRecord* client, const std::string& code, const std::string& desc);

    IControlClients& m_clients;
    IControlApplication* m_application;
    CDeferEvent& m_wake;
    CLogger* m_logger;
    CHttpDriver* m_httpDriver = nullptr;
    // Some client's request (admin login, locations, location token) may be running.
    bool m_requestsRun = false;
};
