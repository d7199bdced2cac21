/*
 * Handles three account commands from a control client: the administrator login and, using the
 * HTTP session that login creates, listing the account's locations and connecting one of them.
 * Each handler checks what it needs and starts the request through CClientHttpFlows. When the
 * request starts, the answer is sent later, once it finishes. When it does not start, an error
 * reply goes out at once with the same message name the finished request would use.
 */
#include "CAccountCommands.h"

#include "CClientHttpFlows.h"
#include "CControlSession.h"
#include "ControlMessages.h"
#include "IControlApplication.h"
#include "IControlClients.h"
#include "IControlInstance.h"
#include "crypto/CSaltedCipher.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"
#include "util/TextConvert.h"

CAccountCommands::CAccountCommands(IControlClients& clients, IControlApplication* application, CClientHttpFlows& flows,
                                   CLogger* logger)
    : m_clients(clients), m_application(application), m_flows(flows), m_logger(logger) {}

void CAccountCommands::HandleAdminLogin(JSONValue& message, CAITCPClientRecord* client) {
    CControlSession* session = CControlSession::Of(client);
    IControlInstance* current =
        m_application ? FindControlInstance(m_application, m_application->GetCurrentInstanceId()) : nullptr;
    IControlInstance* own = SessionInstance(m_application, client);
    // The login needs all three fields, the application's current instance and the client's own
    // instance. If any is missing, no request is made and ERROR is answered.
    bool complete = HasMember(message, "login") && HasMember(message, "password") && HasMember(message, "encryption");
    std::string login = message["login"].AsString();
    std::string password = message["password"].AsString();
    std::string encryption = message["encryption"].AsString();
    // The password is never logged; its copies are wiped before this returns.
    if (HasMember(message, "password")) message["password"] = "";
    bool started = false;
    if (complete && current && own) {
        bool decoded = true;
        // A non-empty encryption value means login and password arrive enciphered with
        // kAdminPasswordKey and that value. An empty one means they are used as sent.
        if (!encryption.empty()) {
            std::string plainLogin, plainPassword;
            decoded = SaltedDecrypt(kAdminPasswordKey, login, encryption, plainLogin) &&
                      SaltedDecrypt(kAdminPasswordKey, password, encryption, plainPassword);
            // Each swap puts the decoded text in place and moves the enciphered text into the
            // plain string, which is then wiped. A failed decode still swaps, and the wipes after
            // the block clear whatever it left.
            login.swap(plainLogin);
            WipeString(password);
            password.swap(plainPassword);
            WipeString(plainLogin);
            WipeString(plainPassword);
            if (!decoded && m_logger) m_logger->Log(LL_ERROR) << "ADMIN_LOGIN: the credentials can't be decoded";
        }
        // The current instance gives the base URL if an HTTP session has to be created; the
        // client's own instance gives the login URI.
        if (decoded) started = m_flows.StartAdminLogin(*session, *current, *own, login, password);
    }
    WipeString(password);
    WipeString(login);
    // A started login is answered by CClientHttpFlows once its request is no longer running.
    if (started) return;
    JSONValue reply = ControlMessage("ADMIN_LOGIN_RESULT");
    reply["code"] = "ERROR";
    reply["desc"] = "";
    m_clients.SendMessage(client, reply);
}

void CAccountCommands::HandleGetLocations(JSONValue&, CAITCPClientRecord* client) {
    CControlSession* session = CControlSession::Of(client);
    IControlInstance* instance = SessionInstance(m_application, client);
    // The HTTP session must already exist, as the admin login creates it, and the session must
    // have an instance. Otherwise SEND_ERROR is answered.
    if (session->GetHttpSession() && instance && m_flows.StartLocations(*session, *instance)) return;
    JSONValue reply = ControlMessage("SET_LOCATIONS");
    reply["result"] = "SEND_ERROR";
    m_clients.SendMessage(client, reply);
}

void CAccountCommands::HandleConnectLocation(JSONValue& message, CAITCPClientRecord* client) {
    CControlSession* session = CControlSession::Of(client);
    // Same checks as for locations; the location id is whatever "id" holds as a string.
    if (session->GetHttpSession() && SessionInstance(m_application, client) &&
        m_flows.StartLocationToken(*session, message.Get("id").AsString()))
        return;
    JSONValue reply = ControlMessage("LOCATION_CONNECT_RESULT");
    reply["code"] = "SEND_ERROR";
    reply["desc"] = "";
    m_clients.SendMessage(client, reply);
}
