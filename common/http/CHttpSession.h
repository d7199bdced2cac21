#pragma once
// Everything the requests to one content server share: base URL, TLS settings, default
// headers, the request signature, the account login and a cookie jar. Its asynchronous
// requests run on the HTTP driver of the loop it belongs to, which the loop's owner hands it;
// they complete on that loop's thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class CAsyncRequest;
class CHttpDriver;
class IAsyncRequest;
struct curl_slist;

struct SHttpCookie {
    std::string name;
    std::string value;
    int64_t expires = 0;  // Unix seconds; 0 = none (such a cookie is never sent)
    bool secure = false;
    bool httpOnly = false;
    std::string domain;
    std::string path;
};

class CHttpSession {
public:
    typedef void (*LoginCallback)(int result, long httpCode, const std::string& body, void* userData);

    // Both the password cipher of Merrowdeck and of the updater use this key.
    static const char* const kPasswordKey;
    // A synchronous login must not hang the main loop.
    static constexpr int64_t kSyncLoginTimeoutMs = 30000;
    static constexpr long kConnectTimeoutMs = 30000;

    // Without a driver the session still makes synchronous requests; asynchronous ones fail
    // to start until SetHttpDriver.
    explicit CHttpSession(CHttpDriver* driver = nullptr);
    ~CHttpSession();
    CHttpSession(const CHttpSession&) = delete;
    CHttpSession& operator=(const CHttpSession&) = delete;

    // The driver of the loop this session's requests run on; set by the owner right after it
    // makes the session, before the first asynchronous request.
    void SetHttpDriver(CHttpDriver* driver);
    CHttpDriver* GetHttpDriver() const { return m_driver; }
    // The driver is going away: running requests stop (no callback) and new ones fail to start.
    void DetachDriver();

    // libcurl's process-wide set-up, counted: the first holder initialises it, the last frees it.
    static void AcquireLibrary();
    static void ReleaseLibrary();

    // Verification stays on unless a caller turns it off explicitly (logged as a warning).
    void SetBaseURL(const std::string& url, bool verifyPeer = true, bool verifyHost = true);
    const std::string& GetBaseURL() const { return m_baseUrl; }
    // Only https, redirects included: no file://, no plain http, whatever a URL says.
    void SetHttpsOnly(bool httpsOnly) { m_httpsOnly = httpsOnly; }
    // A transfer that announces a larger body is refused (0: no ceiling).
    void SetMaxDownloadBytes(int64_t bytes) { m_maxDownloadBytes = bytes; }
    std::string BuildURL(const std::string& path) const;

    void SetHeader(const std::string& name, const std::string& value);
    int FindHeader(const std::string& name) const;
    // An empty token means no signature header.
    void SetSignature(const std::string& headerName, const std::string& token, const std::string& secret);
    // The default header lines and the signature over `body` (null: GET), in sending order.
    std::vector<std::string> BuildHeaderLines(const std::string* body) const;
    // The signature header line for `body` ("" without a token).
    std::string BuildSignatureLine(const std::string* body) const;

    // Blocking request; returns the HTTP code, or 0 when the transfer failed.
    long PerformSync(const std::string* body, std::string* responseBody, std::string* responseHeaders,
                     int64_t timeoutMs, int* curlCodeOut, const std::string& path);

    bool CreateRequest(CAsyncRequest** request);
    // Stores a new request in `holder`, releasing what it held before.
    bool CreateRequestRef(IAsyncRequest** holder);
    void RemoveRequest(CAsyncRequest* request);
    // Cancels every request of this session: the running ones newest first, then the ones
    // waiting to run again. No callback of theirs runs afterwards; their owners keep them.
    void CancelAll();
    size_t GetActiveRequestCount() const { return m_requests.size(); }

    bool Login(const std::string& loginPath, const std::string& identity, std::string password, CAsyncRequest* request,
               const std::string& extraParams);
    void Logout();
    bool DoLogin(CAsyncRequest* request);
    bool IsLoggedIn() const { return m_loggedIn; }
    bool HasLoginIdentity() const { return !m_identity.empty(); }
    // A request signature ("Player-auth") is set.
    bool HasSignature() const { return !m_signatureToken.empty(); }
    void SetLoginCallback(LoginCallback callback, void* userData);

    void ParseSetCookieHeaders(const std::string& headerText, const std::string& domain);
    bool AddCookie(const std::string& value, const std::string& domain);
    std::vector<SHttpCookie>& GetCookieJar(const std::string& domain);
    std::string GetCookieHeader(const std::string& domain, bool https);
    void ClearCookies() { m_cookies.clear(); }

    // libcurl write function: forwards each chunk to the IWriteCallback given as user
    // pointer, or takes it whole when there is none.
    static size_t WriteForward(char* data, size_t size, size_t count, void* sink);
    // Response headers are far smaller than bodies; an endless header block stops here.
    static constexpr size_t kHeaderLimit = size_t(1) << 20;

private:
    friend class CAsyncRequest;

    // URL, headers (into `headerList`, which the caller frees with the handle), TLS, CA bundle,
    // signals, connect time-out, encodings and cookies of a transfer on `easy`, libcurl's easy
    // handle (an opaque pointer in its API). Returns the cookie header that was set ("" when none).
    std::string SetupTransfer(void* easy, curl_slist** headerList, const std::string& url, const std::string* body);
    void ForgetRequest(CAsyncRequest* request);
    // Reports one finished request: cookies, login state, the callbacks. The caller holds a
    // reference; a callback may destroy this session (the request is then detached).
    void CompleteRequest(CAsyncRequest* request);

    std::vector<CAsyncRequest*> m_requests;  // one reference each
    std::set<CAsyncRequest*> m_allRequests;  // every live request bound to this session
    CAsyncRequest* m_loginRequest = nullptr;

    std::string m_baseUrl;
    bool m_verifyPeer = true;
    bool m_verifyHost = true;
    bool m_httpsOnly = false;
    int64_t m_maxDownloadBytes = 0;

    std::string m_loginPath;
    std::string m_identity;
    std::string m_encryptedPassword;
    std::string m_extraParams;
    bool m_loggedIn = false;

    std::string m_signatureName;
    std::string m_signatureToken;
    std::string m_signatureSecret;

    std::vector<std::pair<std::string, std::string>> m_headers;

    LoginCallback m_loginCallback = nullptr;
    void* m_loginUserData = nullptr;

    std::map<std::string, std::vector<SHttpCookie>> m_cookies;
    CHttpDriver* m_driver = nullptr;
};
