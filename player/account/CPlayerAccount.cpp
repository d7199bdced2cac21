#include "account/CPlayerAccount.h"

#include "IInstancePushes.h"
#include "account/RequestHeaders.h"
#include "crypto/CSaltedCipher.h"
#include "db/CConfigsDB.h"
#include "http/CAsyncRequest.h"
#include "http/CHttpSession.h"
#include "journal/CEventJournal.h"
#include "json/CJSONFields.h"
#include "log/CLogger.h"
#include "platform/system/PlatformSystemVersion.h"
#include "platform/system/PlatformTime.h"
#include "time/Clock.h"
#include "util/CIniFile.h"
#include "util/StringUtils.h"
#include "util/TextConvert.h"

CPlayerAccount::CPlayerAccount(const std::string& instanceId, CHttpSession& session, CConfigsDB& configs,
                               CLogger& logger, CEventJournal& journal, std::function<std::string()> credentialKey,
                               const CIniFile& ini)
    : m_id(instanceId),
      m_session(session),
      m_configs(configs),
      m_logger(logger),
      m_journal(journal),
      m_credentialKey(std::move(credentialKey)),
      m_baseUri(ini.GetString("CFG", "base_uri", "")),
      m_loginUri(ini.GetString("CFG", "login_uri", "/login")),
      m_hostname(ini.GetString("CFG", "hostname", "")) {}

CPlayerAccount::~CPlayerAccount() {
    ReleaseRequest(&m_startLogin);
    ReleaseRequest(&m_authTokenRequest);
    ReleaseRequest(&m_titleRequest);
}

void CPlayerAccount::ReleaseRequest(IAsyncRequest** holder) {
    if (*holder) {
        (*holder)->Release();
        *holder = nullptr;
    }
}

bool CPlayerAccount::IsValidAuthToken(const std::string& token) {
    if (token.size() < 32) return false;
    static const std::string extra = "!\"%&'+,-./:;<=>?@\\";
    for (unsigned char c : token) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  extra.find(static_cast<char>(c)) != std::string::npos;
        if (!ok) return false;
    }
    return true;
}

void CPlayerAccount::Start() {
    m_session.SetHeader("Hardware-hash", GetHardwareHash());
    m_session.SetHeader("Player-version", GetProgramVersion());
    m_session.SetHeader("System-version", GetSystemVersion());
    m_session.SetLoginCallback(&CPlayerAccount::OnAuthorizationResult, this);
    ApplyServerUrl();

    m_login = m_configs.GetValue("account", "login", JSONValue("")).AsString();
    std::string password = m_configs.GetValue("account", "password", JSONValue("")).AsString();
    std::string encryption = m_configs.GetValue("account", "encryption", JSONValue("")).AsString();
    std::string plainPassword;
    if (!password.empty() && !SaltedDecrypt(m_credentialKey(), password, encryption, plainPassword))
        m_logger.Log(LL_ERROR) << "Can't decrypt loaded password.";
    WipeString(password);

    std::string storedIdentity = m_configs.GetValue("auth", "identity", JSONValue("")).AsString();
    if (storedIdentity.empty()) {
        // The token is asked for with the login's cookie, so after the login's reply.
        if (!plainPassword.empty())
            StartLogin(std::move(plainPassword));
        else
            RequestAuthToken();
    } else {
        LoadAuthorization();
        if (!m_authToken.empty()) {
            m_logger.Log(LL_INFO) << "Set auth token";
            m_session.SetSignature("Player-auth", m_authIdentity, m_authToken);
        }
    }
    WipeString(plainPassword);

    m_locationName = m_configs.GetValue("description", "name", JSONValue("")).AsString();
    m_locationGroup = m_configs.GetValue("description", "group", JSONValue("")).AsString();
    m_locationProject = m_configs.GetValue("description", "project", JSONValue("")).AsString();

    SetAuthStatus("CONNECTION_ERROR");
    if (m_authState == "OK") SetAuthStatus("OK");
}

void CPlayerAccount::StartLogin(std::string password) {
    CAsyncRequest* request = nullptr;
    if (!m_session.CreateRequest(&request)) {
        m_logger.Log(LL_ERROR) << "Initialization of the login request failed.";
        WipeString(password);
        RequestAuthToken();
        return;
    }
    m_startLogin = request;
    request->SetTimeout(kLoginTimeoutMs);
    request->SetUserCallback(&CPlayerAccount::OnStartLoginDone, this);
    // The login callback (OnAuthorizationResult) sees the reply first, then OnStartLoginDone.
    if (!request->SetOutputString() || !m_session.Login(m_loginUri, m_login, password, request, "")) {
        ReleaseRequest(&m_startLogin);
        RequestAuthToken();
    }
    WipeString(password);
}

void CPlayerAccount::OnStartLoginDone(IAsyncRequest* request, void* userData) {
    auto* self = static_cast<CPlayerAccount*>(userData);
    if (self->m_startLogin != request) return;
    ReleaseRequest(&self->m_startLogin);
    if (self->m_authIdentity.empty()) self->RequestAuthToken();
    // The title and whatever else waited for the login go out now.
    self->m_due.Wake();
    if (self->m_loginAnsweredHandler) self->m_loginAnsweredHandler();
}

void CPlayerAccount::AttachLoop(CEventLoop& loop) {
    m_due.Attach(loop);
    m_due.Wake();
}

void CPlayerAccount::Step() {
    // Without a login identity or a token nothing is asked and no status is pushed; a new
    // signature wakes this again.
    if (!m_session.HasLoginIdentity() && !m_session.HasSignature()) return;
    const uint64_t now = static_cast<uint64_t>(MonotonicMs());
    TickStatus(now);
    // The server is asked for the title only once the start-up login has its answer.
    if (!IsLoginRunning()) RequestTitle(now);
    Arm();
}

void CPlayerAccount::Arm() {
    if (!m_session.HasLoginIdentity() && !m_session.HasSignature()) return;
    m_due.ArmIn(DueIn(static_cast<uint64_t>(MonotonicMs())));
}

void CPlayerAccount::Resume() {
    LoadAuthorization();
    // The pause cancelled any token request: it starts again.
    if (m_authIdentity.empty()) RequestAuthToken();
}

void CPlayerAccount::ForgetRequests() {
    // Cancelled with the rest of the session: no callback of theirs comes any more.
    ReleaseRequest(&m_startLogin);
    ReleaseRequest(&m_titleRequest);
    m_titleRequested = false;
}

void CPlayerAccount::LoadAuthorization() {
    m_authIdentity = m_configs.GetValue("auth", "identity", JSONValue("")).AsString();
    std::string stored = m_configs.GetValue("auth", "token", JSONValue("")).AsString();
    std::string method = m_configs.GetValue("auth", "encrypt", JSONValue("")).AsString();
    m_authToken.clear();
    if (m_authIdentity.empty()) return;
    if (method.empty()) {
        m_authToken = stored;
        return;
    }
    const std::string key = m_credentialKey();
    std::string plain;
    if (SaltedDecrypt(key, stored, method, plain) && IsValidAuthToken(plain)) {
        m_authToken = plain;
    } else if (IsValidAuthToken(stored)) {
        // A token kept in plain although a cipher is named: encipher it once.
        m_logger.Log(LL_ERROR) << "Fix auth token";
        m_authToken = stored;
        m_configs.SetValue(JSONValue(SaltedEncrypt(key, stored, method)), "auth", "token");
    }
    WipeString(plain);
}

std::string CPlayerAccount::GetDisplayName(const std::string& fallback) const {
    if (m_locationName.empty()) return fallback;
    std::string name;
    if (!m_locationProject.empty()) name += m_locationProject + " > ";
    if (!m_locationGroup.empty()) name += m_locationGroup + " > ";
    return name + m_locationName;
}

std::string CPlayerAccount::GetAccountIdentity() const {
    if (!m_authIdentity.empty()) return m_authIdentity;
    return m_session.HasLoginIdentity() ? m_login : std::string();
}

bool CPlayerAccount::IsAuthorized() const { return m_session.IsLoggedIn() || m_session.HasSignature(); }

std::string CPlayerAccount::GetServerUrl() const {
    std::string host = m_configs.GetValue("account", "hostname", JSONValue(m_hostname)).AsString();
    return "https://" + host + m_baseUri;
}

void CPlayerAccount::ApplyServerUrl() { m_session.SetBaseURL(GetServerUrl()); }

void CPlayerAccount::SetProjectInfo(const JSONValue& object) {
    // Each field in its text form; one that is absent (or has no text) keeps what is held.
    const CJSONFields fields(object);
    std::string name = m_locationName, group = m_locationGroup, project = m_locationProject;
    fields.GetOptionalText("name", name);
    fields.GetOptionalText("group", group);
    fields.GetOptionalText("project", project);
    if (name == m_locationName && group == m_locationGroup && project == m_locationProject) return;
    m_locationName = name;
    m_locationGroup = group;
    m_locationProject = project;
    m_configs.SetValue(JSONValue(name), "description", "name");
    m_configs.SetValue(JSONValue(group), "description", "group");
    m_configs.SetValue(JSONValue(project), "description", "project");
    if (m_pushes) m_pushes->PushTitle(m_id, name, group, project);
}

void CPlayerAccount::PushTitle() {
    // An instance that never learnt a title has nothing to announce.
    if (m_locationName.empty() && m_locationGroup.empty() && m_locationProject.empty()) return;
    if (m_pushes) m_pushes->PushTitle(m_id, m_locationName, m_locationGroup, m_locationProject);
}

void CPlayerAccount::SetAuthStatus(const std::string& status) {
    // Only the newest status waiting for its delay is pushed.
    m_pendingStatus = status;
    m_pendingStatusSet = true;
    m_pendingStatusTime = static_cast<uint64_t>(MonotonicMs());
    Arm();
}

void CPlayerAccount::TickStatus(uint64_t now) {
    if (!m_pendingStatusSet || now - m_pendingStatusTime <= kStatusDelayMs) return;
    m_lastPushedStatus = m_pendingStatus;
    m_pendingStatusSet = false;
    if (m_pushes) m_pushes->PushAuthStatus(m_id, m_lastPushedStatus, m_authErrorDescription);
}

int64_t CPlayerAccount::DueIn(uint64_t now) const {
    auto until = [now](uint64_t at) { return at > now ? static_cast<int64_t>(at - now) : 0; };
    int64_t due = -1;
    if (m_pendingStatusSet) due = until(m_pendingStatusTime + kStatusDelayMs + 1);
    // A running title request reports its end; none is sent before the start-up login has
    // its answer (which wakes the step).
    if (!m_titleRequest && !m_startLogin) {
        int64_t title = m_titleRequested ? until(m_lastTitleRequest + kTitleIntervalMs + 1) : 0;
        if (due < 0 || title < due) due = title;
    }
    return due;
}

std::string CPlayerAccount::ParseAuthorizationResponse(const std::string& reply, std::string& errorDescription,
                                                       JSONValue& object) {
    object = ParseJSON(reply);
    errorDescription.clear();
    const CJSONFields fields(object);
    std::string result;
    // Both in their text form; a reply that names no status, or sends an object or an array
    // where text is due, is wrong.
    if (fields.GetText("result", result) && fields.GetOptionalText("error_desc", errorDescription)) return result;
    errorDescription.clear();
    m_logger.Log(LL_ERROR) << "Wrong authorization response: " << LogExcerpt(reply);
    return "UNKNOWN_RESPONSE";
}

void CPlayerAccount::OnAuthorizationResult(int result, long httpCode, const std::string& body, void* userData) {
    if (auto* self = static_cast<CPlayerAccount*>(userData)) self->OnLoginResult(result != 0, httpCode, body);
}

void CPlayerAccount::OnLoginResult(bool transportError, long httpCode, const std::string& body) {
    if (transportError) {
        // One record per outage, not one per retry.
        if (m_connectionError) return;
        m_connectionError = true;
        SetAuthStatus("CONNECTION_ERROR");
        m_journal.Add("CONNECTION_ERROR", "");
        return;
    }
    if (m_connectionError) {
        m_connectionError = false;
        SetAuthStatus(m_authState);
    }
    if (httpCode == 403) {
        OnLoginRefused(body);
        return;
    }
    std::string description;
    JSONValue object;
    std::string status = ParseAuthorizationResponse(body, description, object);
    if (httpCode == 200) {
        if (status == "OK") SetProjectInfo(object);
        // A 200 reply counts as success whatever its "result" says; the server relies on that.
        if (m_authState != "OK") {
            m_authState = "OK";
            m_journal.Add("AUTHORIZATION_SUCCESS", m_authErrorDescription);
            SetAuthStatus(m_authState);
        }
    } else if (status != m_authState) {
        m_logger.Log(LL_ERROR) << "Authorization failed: " << status;
        m_authState = status;
        m_authErrorDescription = description;
        m_journal.Add("AUTHORIZATION_FAILED", description);
        SetAuthStatus(m_authState);
    }
}

void CPlayerAccount::OnLoginRefused(const std::string& body) {
    // The server's own status when it names one; a refusal without one is a wrong password.
    JSONValue object = ParseJSON(body);
    const CJSONFields fields(object);
    std::string status;
    if (!fields.GetText("result", status)) status = "WRONG_PASSWORD";
    if (status == m_authState) return;
    std::string description;
    if (fields.GetText("error_desc", description)) m_authErrorDescription = description;
    m_logger.Log(LL_ERROR) << "Authorization failed, status " << status;
    m_authState = status;
    m_journal.Add("AUTHORIZATION_FAILED", m_authErrorDescription);
    SetAuthStatus(m_authState);
}

void CPlayerAccount::SetAuthHeader(const std::string& identity, const std::string& token) {
    if (identity.empty()) return;
    m_logger.Log(LL_INFO) << "Set auth token";
    m_session.Logout();
    m_session.SetSignature("Player-auth", identity, token);
    m_authIdentity = identity;
    m_authToken = token;
    m_due.Wake();
    if (m_signatureHandler) m_signatureHandler();
}

bool CPlayerAccount::StoreAuth(const std::string& identity, const std::string& token) {
    bool stored =
        m_configs.SetValues("auth", {{"identity", JSONValue(identity)},
                                     {"token", JSONValue(SaltedEncrypt(m_credentialKey(), token, "sha256solted"))},
                                     {"encrypt", JSONValue("sha256solted")}});
    if (!stored) m_logger.Log(LL_ERROR) << "Can't store the authorization of " << identity;
    return stored;
}

bool CPlayerAccount::ApplyAccount(const std::string& identity, std::string token) {
    if (identity.empty() || !IsValidAuthToken(token)) {
        // Storing this would report a login that signs nothing, or sign every request wrongly.
        m_logger.Log(LL_ERROR) << "Set account config refused: "
                               << (identity.empty() ? "no identity" : "invalid token");
        WipeString(token);
        return false;
    }
    m_logger.Log(LL_INFO) << "Set account config";
    if (!StoreAuth(identity, token)) {
        // Nothing was stored: the account in force stays, and the client hears of a failed write.
        WipeString(token);
        return false;
    }
    SetAuthHeader(identity, token);
    WipeString(token);
    if (m_pushes) m_pushes->PushLoginResult(m_id, "OK", "");
    m_journal.Add("SET_LOGIN_SUCCESS", "");
    return true;
}

void CPlayerAccount::RequestAuthToken() {
    if (!m_session.HasLoginIdentity()) return;
    if (!m_session.CreateRequestRef(&m_authTokenRequest) || !m_authTokenRequest->SetOutputString()) {
        m_logger.Log(LL_ERROR) << "Initialization of 'get_auth_token' request failed.";
        return;
    }
    m_authTokenRequest->SetUserCallback(&CPlayerAccount::OnAuthTokenReply, this);
    m_authTokenRequest->Get("get_auth_token");
}

void CPlayerAccount::OnAuthTokenReply(IAsyncRequest* request, void* userData) {
    auto* self = static_cast<CPlayerAccount*>(userData);
    if (request->HasError() || request->GetHttpCode() != 200) {
        self->m_logger.Log(LL_ERROR) << "get_auth_token: " << request->GetErrorText();
    } else {
        JSONValue reply = ParseJSON(request->GetBody());
        const CJSONFields fields(reply);
        // The fields in their text form; an object or an array where text is due is a wrong reply.
        std::string result, identity, token;
        if (!fields.GetText("result", result)) {
            self->m_logger.Log(LL_ERROR) << "Wrong get_auth_token response: " << LogExcerpt(request->GetBody());
        } else if (result != "OK") {
            self->m_logger.Log(LL_ERROR) << "get_auth_token error: " << result;
        } else {
            // An empty or malformed token would sign every request and draw 403s; an identity
            // that is missing or empty is none.
            const bool usable = fields.GetText("identity", identity) && !identity.empty() &&
                                fields.GetText("token", token) && IsValidAuthToken(token);
            WipeString(token);
            if (usable) {
                self->SetAuthToken(reply);
                return;
            }
            self->m_logger.Log(LL_ERROR) << "Wrong get_auth_token response: " << LogExcerpt(request->GetBody());
        }
    }
    request->Schedule("get_auth_token", -kTokenRetryMs, nullptr, nullptr);
}

void CPlayerAccount::SetAuthToken(const JSONValue& replyValue) {
    JSONValue reply = replyValue;
    std::string identity = reply["identity"].AsString();
    std::string token = reply["token"].AsString();
    m_logger.Log(LL_INFO) << "Set auth token for " << identity;
    StoreAuth(identity, token);
    SetAuthHeader(identity, token);
    WipeString(token);
}

void CPlayerAccount::OnTitleReply(IAsyncRequest* request, void* userData) {
    auto* self = static_cast<CPlayerAccount*>(userData);
    if (self->m_titleRequest != request) return;
    self->TakeTitleReply();
    self->Arm();
}

void CPlayerAccount::TakeTitleReply() {
    if (m_titleRequest->HasError() || m_titleRequest->GetHttpCode() != 200) {
        m_logger.Log(LL_ERROR) << "gettitle: " << m_titleRequest->GetErrorText();
    } else {
        JSONValue reply = ParseJSON(m_titleRequest->GetBody());
        // Each field in its text form, a number as its digits, or absent to keep what is held;
        // an object or an array has no text and makes the reply wrong.
        const CJSONFields fields(reply);
        bool fieldsOk = fields.IsObject();
        std::string text;
        for (const char* name : {"name", "group", "project"}) fieldsOk = fieldsOk && fields.GetOptionalText(name, text);
        if (fieldsOk)
            SetProjectInfo(reply);
        else
            m_logger.Log(LL_ERROR) << "Wrong gettitle response: " << LogExcerpt(m_titleRequest->GetBody());
    }
    ReleaseRequest(&m_titleRequest);
}

void CPlayerAccount::RequestTitle(uint64_t now) {
    if (m_titleRequest) {
        if (m_titleRequest->IsRunning()) return;
        // Its completion was not reported (the session's requests were cancelled).
        TakeTitleReply();
    }
    if (m_titleRequested && now - m_lastTitleRequest <= kTitleIntervalMs) return;
    m_titleRequested = true;
    m_lastTitleRequest = now;
    if (!m_session.CreateRequestRef(&m_titleRequest)) return;
    m_titleRequest->SetUserCallback(&CPlayerAccount::OnTitleReply, this);
    if (!m_titleRequest->SetOutputString() || !m_titleRequest->Get("gettitle")) ReleaseRequest(&m_titleRequest);
}
