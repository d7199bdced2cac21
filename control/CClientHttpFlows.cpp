/*
 * Runs a control client's HTTP requests without blocking: each Start method places one request in
 * a slot of the client's CControlSession and attaches OnRequestDone. OnRequestDone only schedules
 * the shared wake event. Poll then walks the clients, finishes each slot whose request stopped
 * running, sends the reply message and releases the slot. A slot holds one request at a time, so
 * starting again in the same slot first releases the earlier request. m_requestsRun lets Poll skip
 * the walk when no request has been started or left running.
 */
#include "CClientHttpFlows.h"

#include "ControlMessages.h"
#include "IControlApplication.h"
#include "IControlClients.h"
#include "IControlInstance.h"
#include "http/CAsyncRequest.h"
#include "http/CHttpSession.h"
#include "http/IAsyncRequest.h"
#include "http/UrlHelpers.h"
#include "json/CJSONFields.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"
#include "platform/event/CDeferEvent.h"
#include "util/StringUtils.h"

CClientHttpFlows::CClientHttpFlows(IControlClients& clients, IControlApplication* application, CDeferEvent& wake,
                                   CLogger* logger)
    : m_clients(clients), m_application(application), m_wake(wake), m_logger(logger) {}

// The request pointer is ignored: the finishing work waits for Poll and does not run inside the
// request's completion callback.
void CClientHttpFlows::OnRequestDone(IAsyncRequest*, void* flows) {
    static_cast<CClientHttpFlows*>(flows)->m_wake.Schedule();
}

void CClientHttpFlows::Watch(CControlSession& session, CControlSession::ERequestSlot slot) {
    session.Request(slot)->SetUserCallback(&CClientHttpFlows::OnRequestDone, this);
    // Poll now walks the clients at least once more.
    m_requestsRun = true;
}

bool CClientHttpFlows::StartAdminLogin(CControlSession& session, IControlInstance& current, IControlInstance& own,
                                       const std::string& login, const std::string& password) {
    CHttpSession* http = session.GetHttpSession();
    if (!http) {
        // The first admin login creates the session's HTTP session with the driver, the current
        // instance's server URL and the hardware hash header. The location requests reuse it, so
        // they go to that server.
        http = session.EnsureHttpSession();
        http->SetHttpDriver(m_httpDriver);
        http->SetBaseURL(current.GetServerUrl());
        http->SetHeader("Hardware-hash", m_application->GetHardwareHash());
    }
    // The slot is taken by reference so that the new request can be stored straight into it after
    // the old one is released.
    IAsyncRequest*& slot = session.Request(CControlSession::SLOT_ADMIN_LOGIN);
    session.ReleaseRequest(CControlSession::SLOT_ADMIN_LOGIN);
    CAsyncRequest* request = nullptr;
    bool started = false;
    if (http->CreateRequest(&request)) {
        slot = request;
        // The login goes to the own instance's login URI with "admin=1" added. If creating, output
        // setup or sending fails, the slot is released again and the caller sends the error.
        started = slot->SetOutputString() && http->Login(own.GetLoginUri(), login, password, request, "admin=1");
        if (!started) session.ReleaseRequest(CControlSession::SLOT_ADMIN_LOGIN);
    }
    if (started) Watch(session, CControlSession::SLOT_ADMIN_LOGIN);
    return started;
}

bool CClientHttpFlows::StartLocations(CControlSession& session, IControlInstance& instance) {
    CHttpSession* http = session.GetHttpSession();
    if (!http) return false;
    std::string url = "get_locations";
    std::string identity = instance.GetAccountIdentity();
    // An empty identity sends the bare path. Otherwise, for identity "abc", the relative URL is
    // "get_locations?identity=abc".
    if (!identity.empty()) url += "?identity=" + URLEncode(identity);
    IAsyncRequest*& slot = session.Request(CControlSession::SLOT_LOCATIONS);
    session.ReleaseRequest(CControlSession::SLOT_LOCATIONS);
    bool started = http->CreateRequestRef(&slot) && slot->SetOutputString() && slot->Get(url);
    if (!started) {
        session.ReleaseRequest(CControlSession::SLOT_LOCATIONS);
        return false;
    }
    Watch(session, CControlSession::SLOT_LOCATIONS);
    return true;
}

bool CClientHttpFlows::StartLocationToken(CControlSession& session, const std::string& locationId) {
    CHttpSession* http = session.GetHttpSession();
    if (!http) return false;
    std::string body = "location_id=" + URLEncode(locationId);
    IAsyncRequest*& slot = session.Request(CControlSession::SLOT_LOCATION_TOKEN);
    session.ReleaseRequest(CControlSession::SLOT_LOCATION_TOKEN);
    bool started = http->CreateRequestRef(&slot) && slot->SetOutputString() && slot->Post("get_location_token", &body);
    if (!started) {
        session.ReleaseRequest(CControlSession::SLOT_LOCATION_TOKEN);
        return false;
    }
    // Only a started request records the session's current instance. FinishLocationToken applies
    // the token to that instance even if the client switches instance meanwhile.
    session.SetLocationInstanceId(session.GetInstanceId());
    Watch(session, CControlSession::SLOT_LOCATION_TOKEN);
    return true;
}

void CClientHttpFlows::Poll() {
    // Most passes have no request of a client running: the clients are not looked at then.
    if (!m_requestsRun) return;
    // Set again below by a request still running, or by one a finished request starts.
    m_requestsRun = false;
    for (CAITCPClientRecord* c : m_clients.GetClients()) {
        CControlSession* s = CControlSession::Of(c);
        if (!s || !s->HasPendingRequests()) continue;
        // Slots of one session are handled in index order, and several can finish in the same
        // poll.
        for (int i = 0; i < CControlSession::SLOT_COUNT; ++i) {
            auto slot = static_cast<CControlSession::ERequestSlot>(i);
            IAsyncRequest* request = s->Request(slot);
            if (!request || request->IsRunning()) continue;
            // A client already marked for removal gets no reply, but its finished request is still
            // released.
            if (!c->IsDisconnecting()) {
                if (slot == CControlSession::SLOT_ADMIN_LOGIN)
                    FinishAdminLogin(c, request);
                else if (slot == CControlSession::SLOT_LOCATIONS)
                    FinishLocations(c, request);
                else
                    FinishLocationToken(c, s, request);
            }
            // Releasing after finishing empties the slot, so the same request is not handled
            // again.
            s->ReleaseRequest(slot);
        }
        if (s->HasPendingRequests()) m_requestsRun = true;
    }
}

void CClientHttpFlows::FinishAdminLogin(CAITCPClientRecord* client, IAsyncRequest* request) {
    JSONValue reply = ControlMessage("ADMIN_LOGIN_RESULT");
    long status = request->GetHttpCode();
    std::string code, desc;
    // A transport failure gives CONNECTION_ERROR. HTTP 200 or 403 has its body read. Any other
    // status, for example 500, gives SRV_ERROR with an empty desc.
    if (request->GetResultCode() != 0) {
        if (m_logger) m_logger->Log(LL_ERROR) << "ADMIN_LOGIN: " << request->GetErrorText();
        code = "CONNECTION_ERROR";
    } else if (status == 200 || status == 403) {
        JSONValue body = ParseJSON(request->GetBody());
        const CJSONFields fields(body);
        // The login reply's rules: both in their text form, a status named.
        if (!fields.GetText("result", code) || !fields.GetOptionalText("error_desc", desc)) {
            desc.clear();
            if (m_logger) m_logger->Log(LL_ERROR) << "Wrong authorization response: " << LogExcerpt(request->GetBody());
            code = "UNKNOWN_RESPONSE";
        }
    } else {
        code = "SRV_ERROR";
    }
    reply["code"] = code;
    reply["desc"] = desc;
    m_clients.SendMessage(client, reply);
}

void CClientHttpFlows::FinishLocations(CAITCPClientRecord* client, IAsyncRequest* request) {
    JSONValue reply = ControlMessage("SET_LOCATIONS");
    long status = request->GetHttpCode();
    if (request->GetResultCode() != 0 || status != 200) {
        if (m_logger) m_logger->Log(LL_ERROR) << "get_locations: " << request->GetErrorText();
        // 403 becomes FORBIDDEN. Every other failure, including a 200 whose transfer reported an
        // error, becomes REQUEST_ERROR.
        reply["result"] = status == 403 ? "FORBIDDEN" : "REQUEST_ERROR";
    } else {
        JSONValue body = ParseJSON(request->GetBody());
        const CJSONFields fields(body);
        std::string result;
        const JSONValue* root = fields.Find("root");
        // "root" may be absent, null or an array. An object root, as in {"result":"OK","root":{}},
        // gives WRONG_RESPONSE.
        if (!fields.GetText("result", result) || (root && !root->IsNull() && !root->IsArray())) {
            if (m_logger) m_logger->Log(LL_ERROR) << "Wrong get_locations response: " << LogExcerpt(request->GetBody());
            reply["result"] = "WRONG_RESPONSE";
        } else {
            reply["result"] = result;
            // Without an array root the reply carries a default JSONValue under "root".
            reply["root"] = root && root->IsArray() ? *root : JSONValue();
        }
    }
    m_clients.SendMessage(client, reply);
}

void CClientHttpFlows::SendLocationConnectResult(CAITCPClientRecord* client, const std::string& code,
                                                 const std::string& desc) {
    if (m_logger) m_logger->Log(LL_INFO) << "Location connect result: " << code << " " << desc;
    JSONValue reply = ControlMessage("LOCATION_CONNECT_RESULT");
    reply["code"] = code;
    reply["desc"] = desc;
    m_clients.SendMessage(client, reply);
}

void CClientHttpFlows::FinishLocationToken(CAITCPClientRecord* client, CControlSession* session,
                                           IAsyncRequest* request) {
    long status = request->GetHttpCode();
    if (request->GetResultCode() != 0 || status != 200) {
        if (m_logger) m_logger->Log(LL_ERROR) << "get_location_token: " << request->GetErrorText();
        SendLocationConnectResult(client, status == 403 ? "FORBIDDEN" : "REQUEST_ERROR", "");
        return;
    }
    JSONValue body = ParseJSON(request->GetBody());
    const CJSONFields fields(body);
    std::string result, desc;
    if (!fields.GetText("result", result) || !fields.GetOptionalText("error_desc", desc)) {
        // The body is not logged: a reply of this request may carry an account token.
        if (m_logger)
            m_logger->Log(LL_ERROR) << "Wrong connect_location response (" << request->GetBody().size() << " bytes)";
        SendLocationConnectResult(client, "WRONG_RESPONSE", "");
        return;
    }
    // The server's own result and desc are passed on unchanged, so the console sees why the
    // connect was refused.
    if (result != "OK") {
        SendLocationConnectResult(client, result, desc);
        return;
    }
    // The token belongs to the instance the request was made for, whatever the client
    // switched to meanwhile; if that instance is gone, it goes nowhere.
    IControlInstance* instance = FindControlInstance(m_application, session->GetLocationInstanceId());
    if (!instance) {
        SendLocationConnectResult(client, "REQUEST_ERROR", "");
        return;
    }
    // Only these three fields of the reply are passed to the instance as its "account"
    // configuration.
    JSONValue account = MakeJSONObject();
    account["identity"] = body["identity"];
    account["token"] = body["token"];
    account["location_id"] = body["location_id"];
    // An "OK" whose identity or token the instance cannot use connects nothing: saying "OK"
    // would leave the console believing the location is connected. What applying the account
    // pushes (its SET_CONFIGS and LOGIN_RESULT) waits until the answer is out, so the client
    // hears "OK" first and then the login that follows from it.
    IControlClients::HeldMessages held;
    m_clients.HoldMessages(&held);
    const bool applied = instance->SetConfigs("account", account);
    // Holding is ended before the answer is sent, so that the answer itself goes out at once and
    // not into the held list.
    m_clients.HoldMessages(nullptr);
    if (applied) {
        if (m_logger) m_logger->Log(LL_INFO) << "Connect location OK";
        SendLocationConnectResult(client, "OK", "");
    } else {
        if (m_logger) m_logger->Log(LL_ERROR) << "Wrong connect_location response: no usable identity and token";
        SendLocationConnectResult(client, "WRONG_RESPONSE", "");
    }
    // Held messages are sent after the answer in the order they were held. One held without a
    // client was meant for every client and is broadcast.
    for (const auto& message : held) {
        if (message.first)
            m_clients.SendText(message.first, message.second);
        else
            m_clients.BroadcastText(message.second);
    }
}
