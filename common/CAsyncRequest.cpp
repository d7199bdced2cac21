/*
 * Runs one HTTP transfer at a time on its own libcurl multi handle, driven by an outside event
 * loop. Start prepares an easy handle through the session and hooks libcurl's socket and timer
 * callbacks into CHttpSession's shared watcher and m_curlDue. The pump then calls Poll, which
 * drives libcurl, enforces the request's own time-out, waits for a threaded file writer to drain,
 * and retries once after a fresh login when a 403 comes back. Output goes to a string, a plain
 * file or an encrypted file, and must be chosen while the request is not running. Results are
 * collected lazily by Finish. The object is reference counted, and each entry in the session's
 * m_requests list holds one reference.
 */
#include "CAsyncRequest.h"

#include "CFileEncryptor.h"
#include "CFileWriteCallback.h"
#include "CHttpSession.h"
#include "CLogger.h"
#include "CThreadedFileWriteCallback.h"
#include "CTimerManager.h"
#include "Clock.h"
#include "CppFile.h"
#include "PlatformPaths.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>

namespace {
// Bigger reads than libcurl's 16 KiB default keep large downloads cheap per pump pass.
constexpr long kReceiveBufferSize = 256 * 1024;
// How long one pump pass may keep taking data from a flowing download.
constexpr int64_t kPerformBudgetMs = 5;
}  // namespace

// Owns the libcurl handles of the current attempt. Cleanup frees each handle and sets it to null,
// so a non-null multi handle means a transfer was started and not yet cleaned up.
struct CAsyncRequest::Transfer {
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    CURLM* multi = nullptr;
    // libcurl's description of the last failure; outlives the handles, so it can be logged.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Static trampolines for libcurl. `self` is the CAsyncRequest that Start registered as
    // SOCKETDATA and TIMERDATA.
    static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
    static int OnTimer(CURLM* multi, long timeoutMs, void* self);
};

CAsyncRequest::CAsyncRequest(CHttpSession* session)
    : m_session(session),
      m_transfer(new Transfer),
      m_headerSink(new CStringWriteCallback(&m_headers, CHttpSession::kHeaderLimit)) {
    // Joining m_allRequests is undone by ForgetRequest in the destructor.
    if (m_session != nullptr) m_session->m_allRequests.insert(this);
}

CAsyncRequest::~CAsyncRequest() {
    // Cleanup runs first: it stops the writer thread and flushes the file while both still exist.
    // Only then does DropOutput delete the file.
    Cleanup();
    DropOutput();
    if (m_timer != nullptr) m_timer->Release();
    if (m_relogin != nullptr) m_relogin->Release();
    m_headerSink->Release();
    if (m_session != nullptr) m_session->ForgetRequest(this);
}

// Deletes the object when the count reaches zero, so the caller must not touch the request after a
// Release that returns 0.
long CAsyncRequest::Release() {
    long n = --m_refs;
    if (n == 0) delete this;
    return n;
}

int64_t CAsyncRequest::Now() { return MonotonicMsLocked(); }

// m_stringOutput points to the same object as m_output, so only m_output is released and the other
// pointer is just cleared.
void CAsyncRequest::DropOutput() {
    // A request that timed out may still have its worker writing into the file.
    StopFileWriter();
    if (m_output != nullptr) m_output->Release();
    m_output = nullptr;
    m_stringOutput = nullptr;
    delete m_file;
    m_file = nullptr;
    m_filePath.clear();
    m_fileKey.clear();
    m_fileEncrypted = false;
    m_fileWritten = false;
}

// The file is opened and truncated here, and m_fileWritten stays false. As a result, the first
// Prepare only marks the file as in use and does not truncate it a second time.
bool CAsyncRequest::SetOutputFile(const std::string& path) {
    if (IsRunning() || path.empty()) return false;
    DropOutput();
    CreateDirectoryTree(DirName(path));
    CppFile* file = new CppFile;
    if (!file->Open(path, "w+b")) {
        delete file;
        if (g_pLogger) g_pLogger->Log(LL_ERROR) << "Can't open download file " << path;
        return false;
    }
    m_file = file;
    m_filePath = path;
    m_output = new CFileWriteCallback(m_file);
    return true;
}

bool CAsyncRequest::SetOutputEncryptedFile(const std::string& path, const std::string& key) {
    if (IsRunning() || path.empty()) return false;
    DropOutput();
    CreateDirectoryTree(DirName(path));
    CFileEncryptor* file = new CFileEncryptor;
    if (!file->OpenWrite(path, key)) {
        delete file;
        if (g_pLogger) g_pLogger->Log(LL_ERROR) << "Can't open download file " << path;
        return false;
    }
    m_file = file;
    m_filePath = path;
    m_fileKey = key;
    m_fileEncrypted = true;
    m_output = new CFileWriteCallback(m_file);
    return true;
}

// When this fails, Prepare falls back to writing through m_output on the pump's own thread.
bool CAsyncRequest::StartFileWriter() {
    CThreadedFileWriteCallback* writer = new CThreadedFileWriteCallback(m_file);
    if (!writer->Start()) {
        writer->Release();
        if (g_pLogger) g_pLogger->Log(LL_WARNING) << "Can't start the writer thread for " << m_filePath;
        return false;
    }
    m_fileWriter = writer;
    return true;
}

void CAsyncRequest::StopFileWriter() {
    if (m_fileWriter == nullptr) return;
    // The writer's descriptor is watched only while draining (see TransferEnded), so it is
    // unwatched only in that case.
    if (m_draining) CHttpSession::UnwatchSocket(m_fileWriter->GetDescriptor());
    m_draining = false;
    m_fileWriter->Stop();
    m_fileWriter->Release();
    m_fileWriter = nullptr;
}

bool CAsyncRequest::SetOutputString() {
    if (IsRunning()) return false;
    DropOutput();
    m_stringOutput = new CStringWriteCallback(&m_body);
    m_output = m_stringOutput;
    return true;
}

ICppFile* CAsyncRequest::GetFile() { return m_file; }

void CAsyncRequest::SetUserCallback(Callback callback, void* userData) {
    m_userCallback = callback;
    m_userData = userData;
}

void CAsyncRequest::SetPostBody(const std::string* body) {
    // The handle holds its own copy of a running request's body, so this is safe at any time.
    if (body != nullptr) {
        m_post = true;
        m_postBody = *body;
    } else {
        m_post = false;
        m_postBody.clear();
    }
}

bool CAsyncRequest::Get(const std::string& url) {
    m_post = false;
    m_postBody.clear();
    return Start(url);
}

bool CAsyncRequest::Post(const std::string& url, const std::string* body) {
    // A null body keeps the previous body, which is what Repeat relies on when it calls Post with
    // no arguments.
    if (body != nullptr) m_postBody = *body;
    m_post = true;
    return Start(url);
}

// Re-issues the same method. An empty URL makes Prepare reuse m_url.
bool CAsyncRequest::Repeat() { return m_post ? Post() : Get(); }

// Here is a trace. SetOutputFile opens and empties the file, and the first Start only sets
// m_fileWritten. A second Start reopens the file with w+b, which empties it before the new body
// arrives.
bool CAsyncRequest::ReopenOutput() {
    if (m_file == nullptr) return true;
    // Only a new transfer empties the file: a finished download stays as it is until then.
    if (m_fileWritten) {
        bool opened = m_fileEncrypted ? static_cast<CFileEncryptor*>(m_file)->OpenWrite(m_filePath, m_fileKey)
                                      : m_file->Open(m_filePath, "w+b");
        if (!opened) {
            if (g_pLogger) g_pLogger->Log(LL_ERROR) << "Can't reopen download file " << m_filePath;
            return false;
        }
    }
    m_fileWritten = true;
    return true;
}

bool CAsyncRequest::Prepare(const std::string& url) {
    // Cleanup first discards anything left from a previous attempt. When this returns false,
    // m_result holds the reason.
    Cleanup();
    if (m_session == nullptr) {
        m_result = CURLE_FAILED_INIT;   // its session is gone
        return false;
    }
    std::string target = url.empty() ? m_url : url;
    m_url = m_session->BuildURL(target);
    if (!ReopenOutput()) {
        m_result = CURLE_WRITE_ERROR;
        return false;
    }
    m_body.clear();
    if (m_stringOutput != nullptr) m_stringOutput->ResetOverflow();
    m_headerSink->ResetOverflow();
    m_transfer->easy = curl_easy_init();
    if (m_transfer->easy == nullptr) {
        m_result = CURLE_FAILED_INIT;
        return false;
    }
    // The session applies the options shared by all requests and adds the body when m_post is set.
    // It also returns the cookie header that was used.
    m_cookieHeader = m_session->SetupTransfer(m_transfer->easy, &m_transfer->headerList, m_url,
                                              m_post ? &m_postBody : nullptr, false);
    curl_easy_setopt(m_transfer->easy, CURLOPT_WRITEFUNCTION, &CHttpSession::WriteForward);
    curl_easy_setopt(m_transfer->easy, CURLOPT_HEADERDATA, static_cast<void*>(m_headerSink));
    IWriteCallback* sink = m_output;
    // The writer thread is used only for file output when m_fileWriterThread is set. If the thread
    // cannot start, the direct file callback chosen above is used instead.
    if (m_file != nullptr && m_fileWriterThread && StartFileWriter()) sink = m_fileWriter;
    curl_easy_setopt(m_transfer->easy, CURLOPT_WRITEDATA, static_cast<void*>(sink));
    curl_easy_setopt(m_transfer->easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    if (m_maxReceiveSpeed > 0)
        curl_easy_setopt(m_transfer->easy, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(m_maxReceiveSpeed));
    if (m_lowSpeedBytes > 0 && m_lowSpeedSeconds > 0) {
        curl_easy_setopt(m_transfer->easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(m_lowSpeedBytes));
        curl_easy_setopt(m_transfer->easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_lowSpeedSeconds));
    }
    // The buffer is cleared so that LogFailure cannot report text left over from an earlier
    // attempt.
    m_transfer->errorBuffer[0] = '\0';
    curl_easy_setopt(m_transfer->easy, CURLOPT_ERRORBUFFER, m_transfer->errorBuffer);
    if (m_post) {
        // libcurl copies the body: a later SetPostBody cannot pull it away mid-transfer,
        // and bytes after a NUL are sent too.
        curl_easy_setopt(m_transfer->easy, CURLOPT_POST, 1L);
        curl_easy_setopt(m_transfer->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_postBody.size()));
        curl_easy_setopt(m_transfer->easy, CURLOPT_COPYPOSTFIELDS, m_postBody.data());
    }
    return true;
}

bool CAsyncRequest::Start(const std::string& url) {
    if (!Prepare(url)) {
        // Cleanup sets m_result back to 0, so the failure reason is saved across it and restored.
        int32_t result = m_result;
        Cleanup();
        m_result = result;
        LogFailure();
        return false;
    }
    m_start = Now();
    m_transfer->multi = curl_multi_init();
    if (m_transfer->multi != nullptr) {
        curl_multi_setopt(m_transfer->multi, CURLMOPT_SOCKETFUNCTION, &Transfer::OnSocket);
        curl_multi_setopt(m_transfer->multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
        curl_multi_setopt(m_transfer->multi, CURLMOPT_TIMERFUNCTION, &Transfer::OnTimer);
        curl_multi_setopt(m_transfer->multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    }
    if (m_transfer->multi == nullptr || curl_multi_add_handle(m_transfer->multi, m_transfer->easy) != CURLM_OK) {
        Cleanup();
        // -2 is the code LogFailure reports as a transfer that could not be driven.
        m_result = -2;
        LogFailure();
        return false;
    }
    m_running = 1;
    // m_registered keeps the request to one list entry and one session-held reference, even when
    // Repeat starts it again.
    if (!m_registered) {
        m_registered = true;
        AddRef();
        m_session->m_requests.push_back(this);
    }
    int running = 0;
    // The first drive lets libcurl begin its work and report its sockets and first deadline
    // through the callbacks. The return code is not checked here.
    Drive(&running);
    CHttpSession::CountActivity();
    return true;
}

// Keeps m_sockets in step with what libcurl asks to watch, with no duplicates. Write interest is
// requested only when libcurl sets CURL_POLL_OUT.
int CAsyncRequest::Transfer::OnSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    CAsyncRequest* request = static_cast<CAsyncRequest*>(self);
    std::vector<int>& sockets = request->m_sockets;
    auto known = std::find(sockets.begin(), sockets.end(), static_cast<int>(socket));
    if (what == CURL_POLL_REMOVE) {
        CHttpSession::UnwatchSocket(socket);
        if (known != sockets.end()) sockets.erase(known);
        return 0;
    }
    if (known == sockets.end()) sockets.push_back(static_cast<int>(socket));
    CHttpSession::WatchSocket(socket, (what & CURL_POLL_OUT) != 0);
    return 0;
}

int CAsyncRequest::Transfer::OnTimer(CURLM*, long timeoutMs, void* self) {
    CAsyncRequest* request = static_cast<CAsyncRequest*>(self);
    // A negative time-out means libcurl wants no timer. Otherwise the delay becomes an absolute
    // deadline: 0 ms at now 5000 gives 5000, and MsUntilDue then returns 0.
    request->m_curlDue = timeoutMs < 0 ? -1 : Now() + timeoutMs;
    return 0;
}

// Returns -1 when there is no deadline at all. For example, with m_start 1000, m_timeout 3000, now
// 2500 and m_curlDue 2600, libcurl needs 100 ms and the own time-out needs 1501 ms, so 100 is
// returned.
int64_t CAsyncRequest::MsUntilDue() const {
    // Not running but still listed: the next pump completes it.
    if (m_running == 0) return 0;
    int64_t now = Now();
    int64_t best = -1;
    // A draining worker wakes the loop through its descriptor; libcurl has nothing more to do.
    if (!m_draining && m_transfer->multi != nullptr && m_curlDue >= 0) best = std::max<int64_t>(m_curlDue - now, 0);
    if (m_timeout > 0) {
        // Our own time-out is checked by the pump, not by libcurl.
        int64_t left = std::max<int64_t>(m_start + m_timeout + 1 - now, 0);
        if (best < 0 || left < best) best = left;
    }
    return best;
}

int CAsyncRequest::Drive(int* running) {
    // The readiness of each socket is not passed on: libcurl checks it itself, which keeps
    // one shared poller for every request instead of one per multi handle.
    std::vector<int> sockets = m_sockets;
    for (int socket : sockets) {
        CURLMcode code = curl_multi_socket_action(m_transfer->multi, socket, 0, running);
        // Stops at the first error, and also when a callback during the action has left no multi
        // handle.
        if (code != CURLM_OK || m_transfer->multi == nullptr) return code;
    }
    // The timeout action lets libcurl run its due timers, including connect and low-speed expiry.
    return curl_multi_socket_action(m_transfer->multi, CURL_SOCKET_TIMEOUT, 0, running);
}

void CAsyncRequest::ForgetSockets() {
    for (int socket : m_sockets) CHttpSession::UnwatchSocket(socket);
    m_sockets.clear();
    m_curlDue = -1;
}

// Returns the request to its not-started state. The output, the URL, the header sink and the timer
// object are kept; the timer is only stopped. Setting m_start to 0 makes Succeeded and GetElapsed
// treat the request as never started.
void CAsyncRequest::Cleanup() {
    if (m_timer != nullptr) m_timer->Stop();
    if (m_relogin != nullptr) {
        m_relogin->Release();
        m_relogin = nullptr;
    }
    // Before the file is flushed or reopened: the worker must have left it.
    StopFileWriter();
    if (m_transfer->multi != nullptr) {
        // Forgotten while they are still open, so no other socket's number is touched.
        ForgetSockets();
        if (m_transfer->easy != nullptr) curl_multi_remove_handle(m_transfer->multi, m_transfer->easy);
        curl_multi_cleanup(m_transfer->multi);
        m_transfer->multi = nullptr;
        // The body is cleared and the file flushed only when an attempt actually existed.
        m_body.clear();
        if (m_file != nullptr) m_file->Flush();
    }
    if (m_transfer->easy != nullptr) {
        curl_easy_cleanup(m_transfer->easy);
        m_transfer->easy = nullptr;
    }
    if (m_transfer->headerList != nullptr) {
        curl_slist_free_all(m_transfer->headerList);
        m_transfer->headerList = nullptr;
    }
    m_running = 0;
    m_httpCode = 0;
    m_result = 0;
    m_finished = false;
    m_headers.clear();
    m_reloginAllowed = true;
    m_start = 0;
    m_end = 0;
}

void CAsyncRequest::Cancel() {
    // The extra reference keeps the object alive in case RemoveRequest drops the session's
    // reference, which may be the last one.
    AddRef();
    if (m_session != nullptr && m_registered) m_session->RemoveRequest(this);
    Cleanup();
    if (m_timer != nullptr) m_timer->Stop();
    Release();
}

// After this, Prepare fails with CURLE_FAILED_INIT and Schedule returns false, because there is no
// session.
void CAsyncRequest::DetachSession() {
    Cleanup();
    if (m_timer != nullptr) {
        m_timer->Release();
        m_timer = nullptr;
    }
    m_registered = false;
    m_session = nullptr;
}

// Has side effects. A running request past its own time-out ends here with result -3; for example,
// started at 1000 with a 3000 ms time-out, it ends at 4001. A time-out of 0 disables the check.
// The first call after the request stops also records m_end.
bool CAsyncRequest::IsRunning() {
    if (m_running != 0) {
        if (m_timeout == 0) return true;
        int64_t now = Now();
        if (now - m_start > m_timeout) {
            m_running = 0;
            m_result = -3;
            m_finished = true;
            m_end = now;
            LogFailure();
            return false;
        }
        return true;
    }
    if (m_end == 0 && m_start != 0) m_end = Now();
    return false;
}

void CAsyncRequest::Finish() {
    // Idempotent once m_finished is set. It reads every queued message and keeps only those for
    // this easy handle; a message that is not CURLMSG_DONE leaves the result at 0.
    if (m_finished || m_transfer->multi == nullptr) return;
    int left = 0;
    CURLMsg* message;
    while ((message = curl_multi_info_read(m_transfer->multi, &left)) != nullptr) {
        if (message->easy_handle != m_transfer->easy) continue;
        m_finished = true;
        m_result = message->msg == CURLMSG_DONE ? static_cast<int32_t>(message->data.result) : 0;
    }
    if (!m_finished) return;
    curl_easy_getinfo(m_transfer->easy, CURLINFO_RESPONSE_CODE, &m_httpCode);
    if (m_result == CURLE_OPERATION_TIMEDOUT && m_lowSpeedSeconds > 0) {
        // Asynchronous transfers have no overall libcurl time-out: once connected, only the
        // low-speed limit ends one this way.
        curl_off_t connected = 0;
        // A positive pre-transfer time means the connection was made, so the time-out came from
        // the low-speed limit and not from the connect phase.
        if (curl_easy_getinfo(m_transfer->easy, CURLINFO_PRETRANSFER_TIME_T, &connected) == CURLE_OK && connected > 0)
            m_result = kResultTooSlow;
    }
    // The last bytes may still sit in the stream buffer: a download only counts once they
    // are on disk.
    bool writerFailed = m_fileWriter != nullptr && m_fileWriter->Failed();
    // A flush or writer failure only replaces a success; a libcurl error that is already set is
    // kept.
    if (m_result == 0 && m_file != nullptr && (writerFailed || !m_file->Flush())) {
        m_result = CURLE_WRITE_ERROR;
        snprintf(m_transfer->errorBuffer, sizeof(m_transfer->errorBuffer), "Failed writing %s", m_filePath.c_str());
    }
    if (m_result == 0 && m_stringOutput != nullptr && m_stringOutput->Overflowed()) m_result = CURLE_WRITE_ERROR;
    if (m_result != 0) LogFailure();
}

int32_t CAsyncRequest::GetResultCode() {
    Finish();
    return m_result;
}

long CAsyncRequest::GetHttpCode() {
    // Returns -1 while the request is running, so a caller cannot read a status before the
    // transfer completes.
    if (IsRunning()) return -1;
    Finish();
    if (m_httpCode == 0 && m_transfer->easy != nullptr && m_finished) {
        curl_easy_getinfo(m_transfer->easy, CURLINFO_RESPONSE_CODE, &m_httpCode);
    }
    return m_httpCode;
}

// True only when the request was started, has finished, libcurl reported no error, and the status
// is between 200 and 299.
bool CAsyncRequest::Succeeded() {
    if (m_start == 0 || IsRunning()) return false;
    long code = GetHttpCode();
    return GetResultCode() == 0 && code >= 200 && code <= 299;
}

std::string CAsyncRequest::GetErrorText() {
    std::string text = (m_post ? "POST " : "GET ") + m_url + " failed, ";
    int32_t result = GetResultCode();
    if (result != 0) {
        text += "error code " + std::to_string(result);
    } else {
        text += "HTTP code " + std::to_string(GetHttpCode());
    }
    return text + ".";
}

// Codes set by this class take priority over libcurl's error buffer, and curl_easy_strerror is
// used only for positive libcurl codes that have no buffer text.
void CAsyncRequest::LogFailure() {
    if (g_pLogger == nullptr) return;
    std::string detail;
    if (m_result == -3) {
        detail = "Timed out after " + std::to_string(m_timeout) + " ms";
    } else if (m_result == -2) {
        detail = "The transfer could not be driven";
    } else if (m_result == kResultTooSlow) {
        detail = "Less than " + std::to_string(m_lowSpeedBytes) + " bytes/s arrived for " +
                 std::to_string(m_lowSpeedSeconds) + " s";
    } else if (m_transfer->errorBuffer[0] != '\0') {
        detail = m_transfer->errorBuffer;
    } else if (m_result > 0) {
        detail = curl_easy_strerror(static_cast<CURLcode>(m_result));
    }
    g_pLogger->Log(LL_WARNING) << GetErrorText() << " " << detail;
}

std::string CAsyncRequest::GetErrorDetail() const { return m_transfer->errorBuffer; }

// m_end is filled in lazily by IsRunning, so a request that stopped but was not yet asked measures
// up to now.
int64_t CAsyncRequest::GetElapsed() {
    if (m_start == 0) return 0;
    if (m_end != 0) return m_end - m_start;
    return Now() - m_start;
}

// The login request holds the reference that CreateRequest gave it. Poll releases that reference
// once the login ends.
bool CAsyncRequest::StartRelogin() {
    CAsyncRequest* login = nullptr;
    if (!m_session->CreateRequest(&login)) return false;
    login->SetOutputString();
    if (!m_session->DoLogin(login)) {
        login->Release();
        return false;
    }
    m_relogin = login;
    return true;
}

// Returns true once the request has completed. The cases are checked in order: time-out, writer
// drain, pending login, then driving libcurl.
bool CAsyncRequest::Poll() {
    if (!IsRunning()) {
        // Timed out while the worker still wrote: what it has not written is of no use.
        if (m_draining) StopFileWriter();
        Finish();
        return true;
    }
    if (m_draining) {
        m_fileWriter->ClearSignal();
        if (!m_fileWriter->IsDone()) return false;
        CHttpSession::UnwatchSocket(m_fileWriter->GetDescriptor());
        m_draining = false;
        return TransferEnded();
    }
    if (m_relogin != nullptr) {
        if (m_relogin->IsRunning()) return false;
        CAsyncRequest* login = m_relogin;
        m_relogin = nullptr;
        int32_t result = login->GetResultCode();
        long code = login->GetHttpCode();
        if (m_session->m_loginCallback != nullptr) {
            m_session->m_loginCallback(result, code, login->GetBody(), m_session->m_loginUserData);
        }
        login->Release();
        // A failed login, a non-200 login reply, or a session detached by the login callback all
        // leave the original 403 as the result.
        if (m_session == nullptr || result != 0 || code != 200) {
            // Completes with the 403 it already has.
            m_running = 0;
            m_end = Now();
            return true;
        }
        bool started = Repeat();
        // The flag is set after Repeat, because Repeat goes through Cleanup, which sets it back to
        // true. This keeps each request to one re-login.
        m_reloginAllowed = false;
        if (started) return false;
        m_running = 0;
        return true;
    }
    int running = 0;
    int code;
    // While data keeps arriving, take more of it in this pass (bounded, so the loop stays
    // responsive): a 1 ms sleep per pass would otherwise cap a large download.
    int64_t budgetEnd = Now() + kPerformBudgetMs;
    curl_off_t received = -1;
    // The first pass always runs at least twice, because `received` starts at -1. After that,
    // passes continue only while the downloaded byte count grows and 5 ms have not yet passed.
    for (;;) {
        code = Drive(&running);
        if (code == CURLM_CALL_MULTI_PERFORM && running != 0) continue;
        if (code != CURLM_OK || running == 0) break;
        curl_off_t now = 0;
        curl_easy_getinfo(m_transfer->easy, CURLINFO_SIZE_DOWNLOAD_T, &now);
        if (now == received || Now() >= budgetEnd) break;
        received = now;
    }
    if (code != CURLM_OK) {
        m_result = -2;
        m_running = 0;
        m_finished = true;
        m_end = Now();
        LogFailure();
        return true;
    }
    if (running == 0) return TransferEnded();
    // Still transferring. IsRunning may still end the request here through its own time-out.
    return !IsRunning();
}

// Returns true when the request has completed, and false while the writer drains or a re-login
// runs.
bool CAsyncRequest::TransferEnded() {
    if (m_fileWriter != nullptr && !m_fileWriter->IsDone()) {
        // The request completes only once its file is whole on disk, so nobody checks a file
        // that is still being written; the worker wakes the loop when it has finished.
        m_fileWriter->Close();
        m_draining = true;
        CHttpSession::WatchSocket(m_fileWriter->GetDescriptor(), false);
        return false;
    }
    m_running = 0;
    Finish();
    // A 403 triggers a re-login only once, only when the session has a login identity, and only
    // when libcurl itself succeeded.
    if (m_reloginAllowed && m_session->HasLoginIdentity() && m_result == 0 && GetHttpCode() == 403) {
        m_reloginAllowed = false;
        if (StartRelogin()) {
            m_running = 1;   // waiting for the login counts as running
            return false;
        }
        // The login could not be started, so the request completes with the 403 it has.
        return true;
    }
    return !IsRunning();
}

bool CAsyncRequest::Schedule(const std::string& url, int64_t delayMs, Callback callback, void* userData) {
    if (m_session == nullptr) return false;
    if (m_timer == nullptr) {
        if (!m_session->GetTimerManager()->CreateTimer(&m_timer, &CAsyncRequest::OnTimer, this) || m_timer == nullptr) {
            m_timer = nullptr;
            return false;
        }
    }
    if (!url.empty()) m_url = url;
    m_scheduleCallback = callback;
    m_scheduleUserData = userData;
    int64_t delay = delayMs;
    // A negative delay counts from the start of the previous transfer.
    if (delayMs < 0) delay = -delayMs - GetElapsed();
    if (delay > std::numeric_limits<int32_t>::max()) delay = std::numeric_limits<int32_t>::max();
    if (delay < std::numeric_limits<int32_t>::min()) delay = std::numeric_limits<int32_t>::min();
    m_timer->SetInterval(static_cast<int32_t>(delay));
    m_timer->Start(1);
    return true;
}

int CAsyncRequest::OnTimer(ITimer*, void* userData) {
    CAsyncRequest* self = static_cast<CAsyncRequest*>(userData);
    // The extra reference keeps the request alive across the user callback. A Repeat that cannot
    // start is turned into a completed failure.
    self->AddRef();
    if (self->m_scheduleCallback != nullptr) self->m_scheduleCallback(self, self->m_scheduleUserData);
    if (self->m_session != nullptr && !self->Repeat()) self->CompleteWithFailure();
    self->Release();
    return 0;
}

void CAsyncRequest::CompleteWithFailure() {
    // Its owner waits for the callback to schedule the next try: a re-issue that could not even
    // start still completes, through the pump, with the reason it failed.
    if (m_session == nullptr) return;
    // Setting m_running to 0 makes MsUntilDue return 0, and registering lists the request with the
    // session, so the next pump reports the failure to the owner.
    if (m_result == 0) m_result = CURLE_FAILED_INIT;
    m_running = 0;
    m_finished = true;
    if (!m_registered) {
        m_registered = true;
        AddRef();
        m_session->m_requests.push_back(this);
    }
}
