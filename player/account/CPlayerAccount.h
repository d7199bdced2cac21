#pragma once
// A player instance's account on the content server: the headers every request carries,
// the account login and what its replies mean, the authorisation token (stored enciphered)
// and the request signature made from it, the authorisation status the operator sees, and
// the title of the location ("gettitle"). Service thread only.
//
// The start-up login is an asynchronous request like any other: nothing waits for the
// server. Until its reply (or its failure) is in, IsLoginRunning is true, and the instance
// holds back the requests that need the login.
#include <cstdint>
#include <functional>
#include <string>

#include "json/JSONValue.h"
#include "time/CDueTimer.h"

class CConfigsDB;
class CEventLoop;
class CEventJournal;
class CHttpSession;
class CIniFile;
class CLogger;
class IAsyncRequest;
class IInstancePushes;

class CPlayerAccount {
public:
    static constexpr uint64_t kTitleIntervalMs = 900000;
    static constexpr uint64_t kStatusDelayMs = 3000;
    static constexpr int64_t kLoginTimeoutMs = 30000;
    static constexpr int64_t kTokenRetryMs = 30000;

    // The credential key deciphers the stored password and token; it is asked for each time
    // it is needed, so no copy of it stays here.
    CPlayerAccount(const std::string& instanceId, CHttpSession& session, CConfigsDB& configs, CLogger& logger,
                   CEventJournal& journal, std::function<std::string()> credentialKey, const CIniFile& ini);
    ~CPlayerAccount();
    CPlayerAccount(const CPlayerAccount&) = delete;
    CPlayerAccount& operator=(const CPlayerAccount&) = delete;

    void SetPushes(IInstancePushes* pushes) { m_pushes = pushes; }
    // Called whenever the request signature changes (the live socket connects again with it).
    void SetSignatureHandler(std::function<void()> handler) { m_signatureHandler = std::move(handler); }
    // Called once the start-up login has its answer (or failed): requests held back go out.
    void SetLoginAnsweredHandler(std::function<void()> handler) { m_loginAnsweredHandler = std::move(handler); }
    // From now on the status push and the title request run from a timer of their own on `loop`,
    // while the account is active (the instance runs: not paused, not stopped).
    void AttachLoop(CEventLoop& loop);
    void SetActive(bool active) { m_due.Enable(active); }

    // Headers, base URL, then the login (sent, not waited for) or the stored token, the
    // location fields and the first status.
    void Start();
    // After a pause: the stored token again, and a token request when there is none.
    void Resume();
    // The session's requests were all cancelled: forget the ones of this account.
    void ForgetRequests();

    // Timed parts: the delayed status push and the title request.
    void TickStatus(uint64_t now);
    void RequestTitle(uint64_t now);
    // Milliseconds until one of them is due (-1: nothing timed).
    int64_t DueIn(uint64_t now) const;
    // Both, when the session may ask the server (a login or a token), then the timer for the next.
    void Step();
    // The start-up login has been sent and its reply is not in yet.
    bool IsLoginRunning() const { return m_startLogin != nullptr; }

    // The session's login callback: transfer result, HTTP status and body.
    static void OnAuthorizationResult(int result, long httpCode, const std::string& body, void* userData);
    void OnLoginResult(bool transportError, long httpCode, const std::string& body);
    // A login answered 403: the body's "result" or "WRONG_PASSWORD" becomes the state.
    void OnLoginRefused(const std::string& body);
    std::string ParseAuthorizationResponse(const std::string& reply, std::string& errorDescription, JSONValue& object);
    void SetAuthStatus(const std::string& status);
    void SetProjectInfo(const JSONValue& object);
    // Pushes the location fields held now (SET_TITLE), when there are any.
    void PushTitle();
    void SetAuthHeader(const std::string& identity, const std::string& token);
    void SetAuthToken(const JSONValue& reply);
    void RequestAuthToken();
    // An account given by a control client: refused (false) unless the identity is set and the
    // token valid, and when it cannot be stored; else it signs every request from now on.
    bool ApplyAccount(const std::string& identity, std::string token);

    // At least 32 characters, each a letter, a digit or one of ! " % & ' + , - . / : ; < = > ? @ backslash.
    static bool IsValidAuthToken(const std::string& token);

    const std::string& GetAuthIdentity() const { return m_authIdentity; }
    const std::string& GetAuthToken() const { return m_authToken; }
    const std::string& GetAuthState() const { return m_authState; }
    std::string GetAuthStatusText() const { return m_pendingStatusSet ? m_pendingStatus : m_lastPushedStatus; }
    std::string GetAccountIdentity() const;
    // The session logged in or signs its requests.
    bool IsAuthorized() const;
    const std::string& GetLoginUri() const { return m_loginUri; }
    const std::string& GetDefaultHostname() const { return m_hostname; }
    // "https://" + the account's host (cfg.ini "hostname" when none is stored) + "base_uri".
    std::string GetServerUrl() const;
    void ApplyServerUrl();
    // "project > group > name" (the parts that are set), or `fallback` without a name.
    std::string GetDisplayName(const std::string& fallback) const;

private:
    void LoadAuthorization();
    // Identity, enciphered token and cipher name go in together: a half-stored login would
    // come back after a restart as an identity without a usable token.
    bool StoreAuth(const std::string& identity, const std::string& token);
    void StartLogin(std::string password);
    static void OnStartLoginDone(IAsyncRequest* request, void* userData);
    static void OnAuthTokenReply(IAsyncRequest* request, void* userData);
    static void OnTitleReply(IAsyncRequest* request, void* userData);
    // Takes the finished title request's reply and lets it go.
    void TakeTitleReply();
    void Arm();
    static void ReleaseRequest(IAsyncRequest** holder);

    std::string m_id;
    CHttpSession& m_session;
    CConfigsDB& m_configs;
    CLogger& m_logger;
    CEventJournal& m_journal;
    std::function<std::string()> m_credentialKey;
    std::function<void()> m_signatureHandler;
    std::function<void()> m_loginAnsweredHandler;
    CDueTimer m_due{[this] { Step(); }};
    IInstancePushes* m_pushes = nullptr;

    std::string m_baseUri, m_loginUri, m_hostname;
    std::string m_login;
    std::string m_authIdentity, m_authToken;
    std::string m_locationName, m_locationGroup, m_locationProject;
    std::string m_authState = "OK";
    std::string m_authErrorDescription;
    std::string m_pendingStatus, m_lastPushedStatus;
    uint64_t m_pendingStatusTime = 0;
    bool m_pendingStatusSet = false;
    bool m_connectionError = false;

    IAsyncRequest* m_startLogin = nullptr;
    IAsyncRequest* m_authTokenRequest = nullptr;
    IAsyncRequest* m_titleRequest = nullptr;
    uint64_t m_lastTitleRequest = 0;
    bool m_titleRequested = false;
};
