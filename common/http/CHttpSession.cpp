/*
 * Keeps an HTTP client's per-server state (base URL, fixed headers, a signing secret, login
 * credentials and a cookie jar) and applies it to each libcurl easy handle in SetupTransfer.
 * Synchronous calls run that handle at once through curl_easy_perform in PerformSync. Asynchronous
 * calls are CAsyncRequest objects made here: they are tracked in m_allRequests while bound and in
 * m_requests while running, and they finish through CompleteRequest, which stores cookies and the
 * login outcome before the user's callback runs. A process-wide counter under a mutex makes the
 * first AcquireLibrary set libcurl up and the last ReleaseLibrary tear it down. The password is
 * kept only in encrypted form, and plaintext copies of it and of request bodies are wiped after
 * use.
 */
#include "http/CHttpSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "crypto/CMD5.h"
#include "crypto/CSaltedCipher.h"
#include "http/CAsyncRequest.h"
#include "http/CHttpDriver.h"
#include "http/IWriteCallback.h"
#include "http/UrlHelpers.h"
#include "log/CLogger.h"
#include "platform/net/PlatformHttp.h"
#include "time/Clock.h"
#include "util/StringUtils.h"
#include "util/TextConvert.h"

// Key for both SaltedEncrypt and SaltedDecrypt of the stored password; DoLogin can only recover
// the password with the same key.
const char* const CHttpSession::kPasswordKey = "Qk7Lm&94!%^*trwp";

namespace {
// Passed with the key to both the encrypt and the decrypt call; the two must match.
const char* const kPasswordMethod = "sha256solted";

// A function-local static is constructed on first use, so the mutex exists even for callers that
// run during static initialisation.
std::mutex& LibraryLock() {
    static std::mutex lock;
    return lock;
}
// Number of AcquireLibrary calls not yet matched by ReleaseLibrary; read and written only under
// LibraryLock.
size_t g_libraryUsers = 0;

std::vector<std::string> Split(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    SplitString(text, delimiter, pieces);
    return pieces;
}

// An exact, case-sensitive prefix test of the first eight characters.
bool IsHttpsUrl(const std::string& url) { return url.compare(0, 8, "https://") == 0; }

// One clock source for cookie expiry, shared by AddCookie and GetCookieHeader.
int64_t CookieNow() { return NowUtcSeconds(); }
}  // namespace

void CHttpSession::AcquireLibrary() {
    std::lock_guard<std::mutex> guard(LibraryLock());
    // Post-increment: only the call that moves the count from 0 to 1 runs the global setup.
    if (g_libraryUsers++ == 0) {
        curl_global_init(CURL_GLOBAL_ALL);
        IgnoreBrokenPipeSignal();
    }
}

void CHttpSession::ReleaseLibrary() {
    std::lock_guard<std::mutex> guard(LibraryLock());
    // Only the release that brings the count back to 0 runs the global cleanup.
    if (--g_libraryUsers == 0) curl_global_cleanup();
}

// The session holds its own library reference, so libcurl stays set up even with a null driver,
// which leaves the session unattached.
CHttpSession::CHttpSession(CHttpDriver* driver) {
    AcquireLibrary();
    SetHttpDriver(driver);
}

CHttpSession::~CHttpSession() {
    // Requests may outlive their session (a caller still holds them): they let go of it now,
    // while the driver still runs their transfers.
    std::set<CAsyncRequest*> bound;
    bound.swap(m_allRequests);
    for (CAsyncRequest* request : bound) request->DetachSession();
    // The running list is swapped out before the releases, so nothing later in this destructor
    // walks requests that were already released.
    std::vector<CAsyncRequest*> active;
    active.swap(m_requests);
    m_loginRequest = nullptr;
    for (CAsyncRequest* request : active) request->Release();
    // Leaving the driver's set now keeps a later driver destructor from calling DetachDriver on a
    // destroyed session.
    if (m_driver != nullptr) m_driver->Detach(this);
    ClearCookies();
    WipeString(m_signatureSecret);
    WipeString(m_encryptedPassword);
    ReleaseLibrary();
}

void CHttpSession::SetHttpDriver(CHttpDriver* driver) {
    // Passing the same driver again, null included, does nothing, so bound requests are not
    // detached from their loop for no reason.
    if (driver == m_driver) return;
    if (m_driver != nullptr) {
        // Requests bound to the old driver's loop let go of it before the switch.
        for (CAsyncRequest* request : m_allRequests) request->DetachLoop();
        m_driver->Detach(this);
    }
    m_driver = driver;
    if (m_driver != nullptr) m_driver->Attach(this);
}

// Called from the driver's destructor after it has emptied its own session set, so no Detach call
// goes back into that driver.
void CHttpSession::DetachDriver() {
    for (CAsyncRequest* request : m_allRequests) request->DetachLoop();
    m_driver = nullptr;
}

void CHttpSession::CompleteRequest(CAsyncRequest* request) {
    const std::string url = request->m_url;
    // Cookies from the reply are stored under the request URL's host before any callback runs, so
    // a request started from inside a callback already carries them.
    if (!request->m_headers.empty()) ParseSetCookieHeaders(request->m_headers, GetURLHost(url));
    int result = request->GetResultCode();
    long code = request->GetHttpCode();
    // Only status 200 counts as logged in. The login marker is cleared before the callback, so a
    // new login started from inside it is recorded normally.
    if (request == m_loginRequest) {
        m_loggedIn = code == 200;
        m_loginRequest = nullptr;
        if (m_loginCallback != nullptr) {
            m_loginCallback(result, code, request->m_body, m_loginUserData);
            if (request->m_session != this) return;  // the callback destroyed this session
        }
    }
    if (!request->IsRegistered()) return;  // a callback cancelled it
    // RemoveRequest clears the registered flag and drops the session's reference before the user
    // callback runs.
    RemoveRequest(request);
    if (request->m_userCallback != nullptr) request->m_userCallback(request, request->m_userData);
}

// The flags are stored as given and read by SetupTransfer for each later transfer; turning either
// off for an https URL logs a warning.
void CHttpSession::SetBaseURL(const std::string& url, bool verifyPeer, bool verifyHost) {
    m_baseUrl = url;
    const bool https = IsHttpsUrl(url);
    m_verifyPeer = verifyPeer;
    m_verifyHost = verifyHost;
    if (g_pLogger != nullptr && https && !verifyPeer) {
        g_pLogger->Log(LL_WARNING) << "TLS peer verification is off for " << url;
    }
    if (g_pLogger != nullptr && https && !verifyHost) {
        g_pLogger->Log(LL_WARNING) << "TLS host name verification is off for " << url;
    }
}

std::string CHttpSession::BuildURL(const std::string& path) const {
    if (!path.empty() && path[0] == '/') {
        size_t scheme = m_baseUrl.find("//");
        size_t slash = m_baseUrl.find('/', scheme == std::string::npos ? 0 : scheme + 2);
        return (slash == std::string::npos ? m_baseUrl : m_baseUrl.substr(0, slash)) + path;
    }
    if (path.find("://") != std::string::npos) return path;
    return m_baseUrl + path;
}

// Exact, case-sensitive name match; returns the first matching index, or -1.
int CHttpSession::FindHeader(const std::string& name) const {
    for (size_t i = 0; i < m_headers.size(); ++i) {
        if (m_headers[i].first == name) return static_cast<int>(i);
    }
    return -1;
}

void CHttpSession::SetHeader(const std::string& name, const std::string& value) {
    int index = FindHeader(name);
    // An empty value removes the header instead of sending "Name: ".
    if (value.empty()) {
        if (index >= 0) m_headers.erase(m_headers.begin() + index);
    } else if (index >= 0) {
        m_headers[index].second = value;
    } else {
        m_headers.emplace_back(name, value);
    }
}

void CHttpSession::SetSignature(const std::string& headerName, const std::string& token, const std::string& secret) {
    m_signatureName = headerName;
    m_signatureToken = token;
    // The old secret is zeroed before the assignment, so its bytes are cleared even if the string
    // reallocates.
    WipeString(m_signatureSecret);
    m_signatureSecret = secret;
}

// Form fields of the body are split on '&', values are URL-decoded, and the fields are ordered by
// name. Each value is followed by ':', the secret is appended, and the result is hashed with MD5
// as hex. For example, body "b=2&a=1" with secret S hashes "1:2:S" and yields "Name: token <hex>".
// With no token set, the result is empty and no header is added.
std::string CHttpSession::BuildSignatureLine(const std::string* body) const {
    if (m_signatureToken.empty()) return std::string();
    std::string text;
    if (body != nullptr && !body->empty()) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const std::string& piece : Split(*body, "&")) {
            size_t equals = piece.find('=');
            // A field without '=' adds an empty value, still followed by ':'.
            if (equals == std::string::npos) {
                pairs.emplace_back(piece, std::string());
            } else {
                pairs.emplace_back(piece.substr(0, equals), URLDecode(piece.substr(equals + 1)));
            }
        }
        // Byte order of the names; equal names keep their order in the body.
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& pair : pairs) {
            text += pair.second;
            text += ':';
            // Each decoded value is wiped as soon as it has been copied into the text.
            WipeString(pair.second);
        }
    }
    text += m_signatureSecret;
    std::string line = m_signatureName + ": " + m_signatureToken + " " + MD5Hex(text);
    // The plaintext holding the secret is wiped; only the digest leaves this method.
    WipeString(text);
    return line;
}

std::vector<std::string> CHttpSession::BuildHeaderLines(const std::string* body) const {
    std::vector<std::string> lines;
    // The extra slot is for the signature line that may follow.
    lines.reserve(m_headers.size() + 1);
    for (const auto& header : m_headers) lines.push_back(header.first + ": " + header.second);
    std::string signature = BuildSignatureLine(body);
    if (!signature.empty()) lines.push_back(std::move(signature));
    return lines;
}

// The header list grows in *headerList, and the caller frees it after the transfer, since libcurl
// keeps using the list. A failed append keeps the list built so far. Returns the Cookie header
// that was set, or an empty string.
std::string CHttpSession::SetupTransfer(void* easy, curl_slist** headerList, const std::string& url,
                                        const std::string* body) {
    CURL* curl = easy;
    for (const std::string& line : BuildHeaderLines(body)) {
        curl_slist* grown = curl_slist_append(*headerList, line.c_str());
        if (grown != nullptr) *headerList = grown;
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, *headerList);
    bool https = IsHttpsUrl(url);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // No signals from libcurl's resolver time-outs in a process with other threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, m_verifyPeer ? 1L : 0L);
    // With 2, libcurl checks the certificate's name against the host; 0 turns that check off.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, m_verifyHost ? 2L : 0L);
    // libcurl does not read these variables itself; they are how an operator (or a test)
    // points the program at another trust store.
    std::string caBundle = GetCABundleFromEnvironment();
    // libcurl copies string options, so the local caBundle may go out of scope after this call.
    if (!caBundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle.c_str());
    // An empty string makes libcurl offer every encoding it supports and decode the reply itself.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    if (m_httpsOnly) {
        // Applies the https-only limit to the first request and to every redirect.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    // 0 means no limit; otherwise libcurl fails a transfer whose size exceeds the limit.
    if (m_maxDownloadBytes > 0)
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_maxDownloadBytes));
    // Cookies are chosen by the URL's exact host, and secure cookies only go over https.
    std::string cookieHeader = GetCookieHeader(GetURLHost(url), https);
    if (!cookieHeader.empty()) curl_easy_setopt(curl, CURLOPT_COOKIE, cookieHeader.c_str());
    return cookieHeader;
}

// Static trampoline for libcurl. With no sink it claims every byte, because a smaller return value
// would abort the transfer.
size_t CHttpSession::WriteForward(char* data, size_t size, size_t count, void* sink) {
    if (sink == nullptr) return size * count;
    return static_cast<IWriteCallback*>(sink)->Write(data, size, count);
}

long CHttpSession::PerformSync(const std::string* body, std::string* responseBody, std::string* responseHeaders,
                               int64_t timeoutMs, int* curlCodeOut, const std::string& path) {
    std::string url = BuildURL(path);
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        if (curlCodeOut != nullptr) *curlCodeOut = CURLE_FAILED_INIT;
        return 0;
    }
    curl_slist* list = nullptr;
    SetupTransfer(curl, &list, url, body);
    std::string localHeaders;
    // Headers are always collected, into a local string when the caller does not want them,
    // because Set-Cookie lines are parsed from them afterwards.
    std::string* headerText = responseHeaders != nullptr ? responseHeaders : &localHeaders;
    CStringWriteCallback bodySink(responseBody);
    CStringWriteCallback headerSink(headerText, kHeaderLimit);
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // No header function is set, so libcurl sends header data through this same write function
    // with the HEADERDATA pointer, and headerSink receives it.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CHttpSession::WriteForward);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&bodySink));
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(&headerSink));
    // On failure libcurl writes a readable message here; the log prefers it over the generic
    // curl_easy_strerror text.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    if (timeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    if (body != nullptr) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        // COPYPOSTFIELDS makes libcurl copy the body, so the caller may wipe its string right
        // after. The size is set first because the copy uses it.
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body->data());
    }
    CURLcode result = curl_easy_perform(curl);
    long code = 0;
    // Read before cleanup; a transfer that never got a reply leaves code at 0.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(curl);
    // The header list is freed only after the handle that points to it is gone.
    curl_slist_free_all(list);
    if (curlCodeOut != nullptr) *curlCodeOut = result;
    if (result != CURLE_OK && g_pLogger != nullptr) {
        g_pLogger->Log(LL_WARNING) << (body != nullptr ? "POST " : "GET ") << url << " failed, error code "
                                   << static_cast<int32_t>(result) << ". "
                                   << (errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result));
    }
    if (!headerText->empty()) ParseSetCookieHeaders(*headerText, GetURLHost(url));
    // A libcurl failure returns 0 rather than any partial HTTP status; the libcurl code goes out
    // through curlCodeOut.
    return result == CURLE_OK ? code : 0;
}

bool CHttpSession::CreateRequest(CAsyncRequest** request) {
    if (request == nullptr) return false;
    *request = new (std::nothrow) CAsyncRequest(this);
    return *request != nullptr;
}

bool CHttpSession::CreateRequestRef(IAsyncRequest** holder) {
    if (holder == nullptr) return false;
    CAsyncRequest* request = nullptr;
    if (!CreateRequest(&request)) return false;
    // The holder's previous request is released only once a new one exists, so a failure leaves
    // the holder as it was.
    if (*holder != nullptr) (*holder)->Release();
    *holder = request;
    return true;
}

// A request that is not in the running list is ignored, so a second removal does nothing.
void CHttpSession::RemoveRequest(CAsyncRequest* request) {
    auto it = std::find(m_requests.begin(), m_requests.end(), request);
    if (it == m_requests.end()) return;
    m_requests.erase(it);
    if (m_loginRequest == request) m_loginRequest = nullptr;
    request->m_registered = false;
    request->Release();
}

void CHttpSession::CancelAll() {
    // A cancelled request leaves the list, so the back is always the newest one still running.
    while (!m_requests.empty()) {
        CAsyncRequest* newest = m_requests.back();
        newest->Cancel();
        // If Cancel already removed it, the back is now another request; removing only when it is
        // still at the back keeps one request from being released twice.
        if (!m_requests.empty() && m_requests.back() == newest) RemoveRequest(newest);
    }
    m_loginRequest = nullptr;
    // A copy is walked because cancelling can shrink m_allRequests through ForgetRequest.
    std::vector<CAsyncRequest*> waiting(m_allRequests.begin(), m_allRequests.end());
    for (CAsyncRequest* request : waiting) {
        // Cancelling one may free another (a relogin held by it).
        if (m_allRequests.count(request) != 0) request->Cancel();
    }
}

// Clears the login marker too, so CompleteRequest never matches a request that is no longer bound
// here.
void CHttpSession::ForgetRequest(CAsyncRequest* request) {
    m_allRequests.erase(request);
    if (m_loginRequest == request) m_loginRequest = nullptr;
}

void CHttpSession::SetLoginCallback(LoginCallback callback, void* userData) {
    m_loginCallback = callback;
    m_loginUserData = userData;
}

// The old signature and login state go first. An empty password only stores the path, identity and
// extra parameters and returns true without sending anything. Otherwise the password is kept
// encrypted so DoLogin can rebuild the body later.
bool CHttpSession::Login(const std::string& loginPath, const std::string& identity, std::string password,
                         CAsyncRequest* request, const std::string& extraParams) {
    m_signatureName.clear();
    m_signatureToken.clear();
    WipeString(m_signatureSecret);
    m_loggedIn = false;
    m_loginPath = loginPath;
    m_identity = identity;
    m_extraParams = extraParams;
    if (password.empty()) {
        m_encryptedPassword.clear();
        return true;
    }
    m_encryptedPassword = SaltedEncrypt(kPasswordKey, password, kPasswordMethod);
    // The password arrived by value, so this wipes the session's own copy only.
    WipeString(password);
    return DoLogin(request);
}

bool CHttpSession::DoLogin(CAsyncRequest* request) {
    std::string password;
    // The plaintext lives in a local only until it has been URL-encoded.
    if (!m_encryptedPassword.empty()) SaltedDecrypt(kPasswordKey, m_encryptedPassword, kPasswordMethod, password);
    std::string encoded = URLEncode(password);
    WipeString(password);
    // Both fields are URL-encoded, so an '&' or '=' in them cannot split the form.
    std::string body = "identity=" + URLEncode(m_identity) + "&remember=true&password=" + encoded;
    WipeString(encoded);
    if (!m_extraParams.empty()) body += "&" + m_extraParams;
    if (request != nullptr) {
        // The body is wiped once Post has it. The request is marked as not allowed to relogin, and
        // m_loginRequest is set only when the post started, so that CompleteRequest can recognise
        // the reply.
        bool started = request->Post(m_loginPath, &body);
        WipeString(body);
        request->SetReloginAllowed(false);
        if (started) m_loginRequest = request;
        return started;
    }
    std::string responseBody;
    int result = 0;
    // The synchronous path is bounded by kSyncLoginTimeoutMs, and only status 200 counts as logged
    // in.
    long code = PerformSync(&body, &responseBody, nullptr, kSyncLoginTimeoutMs, &result, m_loginPath);
    WipeString(body);
    m_loggedIn = code == 200;
    if (m_loginCallback != nullptr) m_loginCallback(result, code, responseBody, m_loginUserData);
    WipeString(responseBody);
    return m_loggedIn;
}

// Cookies are kept; only the login state and credentials are cleared.
void CHttpSession::Logout() {
    m_loggedIn = false;
    WipeString(m_loginPath);
    WipeString(m_identity);
    WipeString(m_extraParams);
    m_encryptedPassword.clear();
}

void CHttpSession::ParseSetCookieHeaders(const std::string& headerText, const std::string& domain) {
    // The text is split on CRLF. Lines without a colon, such as the status line, are skipped, and
    // the name test ignores case and surrounding blanks.
    for (const std::string& line : Split(headerText, "\r\n")) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (ToLowerCopy(TrimSpaces(line.substr(0, colon))) == "set-cookie") AddCookie(line.substr(colon + 1), domain);
    }
}

// The first piece is name=value; a piece without '=' becomes a value with no name. Later pieces
// are attributes. The cookie replaces one of the same name in the target domain's jar. For
// example, "id=7; Max-Age=3; Path=/" at time T gets expiry T+10 and path "/".
bool CHttpSession::AddCookie(const std::string& value, const std::string& domain) {
    if (value.empty()) return false;
    std::vector<std::string> pieces = Split(value, ";");
    SHttpCookie cookie;
    size_t equals = pieces[0].find('=');
    if (equals == std::string::npos) {
        cookie.value = pieces[0];
    } else {
        cookie.name = TrimSpaces(pieces[0].substr(0, equals));
        cookie.value = pieces[0].substr(equals + 1);
    }
    std::string target = domain;
    int64_t now = CookieNow();
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        equals = piece.find('=');
        std::string name =
            equals == std::string::npos ? std::string() : ToLowerCopy(TrimSpaces(piece.substr(0, equals)));
        std::string attribute = equals == std::string::npos ? piece : piece.substr(equals + 1);
        if (name == "expires") {
            int64_t expires = ParseHTTPDate(attribute);
            // An Expires date for which ParseHTTPDate returns 0 rejects the whole cookie.
            if (expires == 0) return false;
            cookie.expires = expires;
        } else if (name == "max-age") {
            // The server relies on a short Max-Age still outliving the next request.
            cookie.expires = std::max<int64_t>(now + SafeAtoi(attribute), now + 10);
        } else if (name == "domain") {
            // This becomes the jar key, which GetCookieHeader matches exactly against request
            // hosts.
            target = attribute;
        } else if (name == "path") {
            cookie.path = attribute;
        } else {
            // Pieces without '=' are flags; unknown ones are ignored.
            std::string flag = ToLowerCopy(TrimSpaces(piece));
            if (flag == "secure") cookie.secure = true;
            if (flag == "httponly") cookie.httpOnly = true;
        }
    }
    cookie.domain = target;
    std::vector<SHttpCookie>& jar = m_cookies[target];
    for (SHttpCookie& existing : jar) {
        if (existing.name == cookie.name) {
            existing = cookie;
            return true;
        }
    }
    jar.push_back(cookie);
    return true;
}

// operator[] creates an empty jar for a domain not seen before.
std::vector<SHttpCookie>& CHttpSession::GetCookieJar(const std::string& domain) { return m_cookies[domain]; }

// Builds "a=1; b=2" from the host's jar. Secure cookies are skipped on plain http, and expired
// ones are erased in place; i is not advanced after an erase.
std::string CHttpSession::GetCookieHeader(const std::string& domain, bool https) {
    auto it = m_cookies.find(domain);
    if (it == m_cookies.end()) return std::string();
    int64_t now = CookieNow();
    std::string header;
    std::vector<SHttpCookie>& jar = it->second;
    for (size_t i = 0; i < jar.size();) {
        const SHttpCookie& cookie = jar[i];
        if (cookie.secure && !https) {
            ++i;
            continue;
        }
        // Session cookies (no expiry) count as expired: they are dropped, never sent.
        if (cookie.expires < now) {
            jar.erase(jar.begin() + static_cast<long>(i));
            continue;
        }
        if (!header.empty()) header += "; ";
        header += cookie.name + "=" + cookie.value;
        ++i;
    }
    return header;
}
