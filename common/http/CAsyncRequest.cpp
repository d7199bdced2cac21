#include "http/CAsyncRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "crypto/CFileEncryptor.h"
#include "file/CppFile.h"
#include "http/CFileWriteCallback.h"
#include "http/CHttpSession.h"
#include "http/CThreadedFileWriteCallback.h"
#include "log/CLogger.h"
#include "platform/event/CDeferEvent.h"
#include "platform/event/CEventLoop.h"
#include "platform/event/CSocketEvent.h"
#include "platform/event/CTimerEvent.h"
#include "platform/fs/PlatformPaths.h"
#include "time/Clock.h"

namespace {
// Bigger reads than libcurl's 16 KiB default keep large downloads cheap per readiness event.
constexpr long kReceiveBufferSize = 256 * 1024;
}  // namespace

struct CAsyncRequest::Transfer {
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    // libcurl's description of the last failure; outlives the handle, so it can be logged.
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

// Everything of a request that waits on its loop. The callbacks take their own reference where
// the request's owner may let go of it meanwhile.
struct CAsyncRequest::LoopEvents {
    LoopEvents(CEventLoop& loop, CAsyncRequest* request)
        : reissue(loop, [request] { request->ScheduleDue(); }),
          timeout(loop, [request] { request->TimeoutDue(); }),
          complete(loop, [request] { request->Complete(); }),
          writer(loop, [request](unsigned) { request->WriterSignalled(); }) {}
    CTimerEvent reissue;   // Schedule
    CTimerEvent timeout;   // SetTimeout
    CDeferEvent complete;  // an end noticed outside the driver's report (a late IsRunning)
    CSocketEvent writer;   // the file worker's "done" descriptor while it drains
};

CAsyncRequest::CAsyncRequest(CHttpSession* session)
    : m_session(session), m_transfer(new Transfer), m_headerSink(&m_headers, CHttpSession::kHeaderLimit) {
    if (m_session != nullptr) m_session->m_allRequests.insert(this);
}

CAsyncRequest::~CAsyncRequest() {
    Cleanup();
    DropOutput();
    if (m_reloginWaiter != nullptr) m_reloginWaiter->m_relogin = nullptr;
    if (m_session != nullptr) m_session->ForgetRequest(this);
}

long CAsyncRequest::Release() {
    // The interface callers share requests through (owners, the session's list, a waiting
    // request's login) counts by hand.
    long n = --m_refs;
    if (n == 0) delete this;
    return n;
}

int64_t CAsyncRequest::Now() { return MonotonicMsLocked(); }

CHttpDriver* CAsyncRequest::Driver() const { return m_session != nullptr ? m_session->GetHttpDriver() : nullptr; }

CAsyncRequest::LoopEvents* CAsyncRequest::Events() {
    if (m_events) return m_events.get();
    CHttpDriver* driver = Driver();
    if (driver == nullptr) return nullptr;
    m_events.reset(new LoopEvents(driver->GetLoop(), this));
    return m_events.get();
}

void CAsyncRequest::DropOutput() {
    // A request that timed out may still have its worker writing into the file.
    StopFileWriter();
    m_sink = nullptr;
    m_output.reset();
    m_stringOutput = nullptr;
    m_file.reset();
    m_filePath.clear();
    m_fileKey.clear();
    m_fileEncrypted = false;
    m_fileWritten = false;
}

bool CAsyncRequest::SetOutputFile(const std::string& path) {
    if (IsRunning() || path.empty()) return false;
    DropOutput();
    CreateDirectoryTree(DirName(path));
    std::unique_ptr<CppFile> file(new CppFile);
    if (!file->Open(path, "w+b")) {
        if (g_pLogger) g_pLogger->Log(LL_ERROR) << "Can't open download file " << path;
        return false;
    }
    m_file = std::move(file);
    m_filePath = path;
    m_output.reset(new CFileWriteCallback(m_file.get()));
    return true;
}

bool CAsyncRequest::SetOutputEncryptedFile(const std::string& path, const std::string& key) {
    if (IsRunning() || path.empty()) return false;
    DropOutput();
    CreateDirectoryTree(DirName(path));
    std::unique_ptr<CFileEncryptor> file(new CFileEncryptor);
    if (!file->OpenWrite(path, key)) {
        if (g_pLogger) g_pLogger->Log(LL_ERROR) << "Can't open download file " << path;
        return false;
    }
    m_file = std::move(file);
    m_filePath = path;
    m_fileKey = key;
    m_fileEncrypted = true;
    m_output.reset(new CFileWriteCallback(m_file.get()));
    return true;
}

bool CAsyncRequest::StartFileWriter() {
    std::unique_ptr<CThreadedFileWriteCallback> writer(new CThreadedFileWriteCallback(m_file.get()));
    if (!writer->Start()) {
        if (g_pLogger) g_pLogger->Log(LL_WARNING) << "Can't start the writer thread for " << m_filePath;
        return false;
    }
    m_fileWriter = std::move(writer);
    return true;
}

void CAsyncRequest::StopFileWriter() {
    if (!m_fileWriter) return;
    // Its descriptor leaves the loop before the worker's signal goes away.
    if (m_events) m_events->writer.Release();
    m_draining = false;
    if (m_sink == m_fileWriter.get()) m_sink = nullptr;
    m_fileWriter->Stop();
    m_fileWriter.reset();
}

bool CAsyncRequest::SetOutputString(size_t maxBytes) {
    if (IsRunning()) return false;
    DropOutput();
    m_stringOutput = new CStringWriteCallback(&m_body, maxBytes);
    m_output.reset(m_stringOutput);
    return true;
}

ICppFile* CAsyncRequest::GetFile() { return m_file.get(); }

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
    if (body != nullptr) m_postBody = *body;
    m_post = true;
    return Start(url);
}

bool CAsyncRequest::Repeat() { return m_post ? Post() : Get(); }

bool CAsyncRequest::ReopenOutput() {
    if (!m_file) return true;
    // Only a new transfer empties the file: a finished download stays as it is until then.
    if (m_fileWritten) {
        bool opened = m_fileEncrypted ? static_cast<CFileEncryptor*>(m_file.get())->OpenWrite(m_filePath, m_fileKey)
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
    Cleanup();
    if (m_session == nullptr) {
        m_result = CURLE_FAILED_INIT;  // its session is gone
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
    m_headerSink.ResetOverflow();
    m_transfer->easy = curl_easy_init();
    if (m_transfer->easy == nullptr) {
        m_result = CURLE_FAILED_INIT;
        return false;
    }
    CURL* easy = m_transfer->easy;
    // Per request, on its own handle: headers and signature, cookies, TLS settings, limits. The
    // driver's connection cache reuses a connection only where these allow it.
    m_cookieHeader = m_session->SetupTransfer(easy, &m_transfer->headerList, m_url, m_post ? &m_postBody : nullptr);
    m_sink = m_output.get();
    if (m_file && m_fileWriterThread && StartFileWriter()) m_sink = m_fileWriter.get();
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    if (m_maxReceiveSpeed > 0)
        curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(m_maxReceiveSpeed));
    if (m_lowSpeedBytes > 0 && m_lowSpeedSeconds > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(m_lowSpeedBytes));
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_lowSpeedSeconds));
    }
    m_transfer->errorBuffer[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_transfer->errorBuffer);
    if (m_post) {
        // libcurl copies the body: a later SetPostBody cannot pull it away mid-transfer,
        // and bytes after a NUL are sent too.
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_postBody.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, m_postBody.data());
    }
    return true;
}

bool CAsyncRequest::Start(const std::string& url) {
    if (!Prepare(url)) {
        int32_t result = m_result;
        Cleanup();
        m_result = result;
        LogFailure();
        return false;
    }
    m_start = Now();
    CHttpDriver* driver = Driver();
    LoopEvents* events = Events();
    if (driver == nullptr || events == nullptr || !driver->Add(m_transfer->easy, *this)) {
        Cleanup();
        m_result = -2;
        LogFailure();
        return false;
    }
    m_inDriver = true;
    m_running = 1;
    if (!m_registered) {
        m_registered = true;
        AddRef();
        m_session->m_requests.push_back(this);
    }
    // One past the time-out: it has passed once more than `m_timeout` went by.
    if (m_timeout > 0) events->timeout.Schedule(m_timeout + 1);
    return true;
}

size_t CAsyncRequest::OnHeaders(const char* data, size_t size) { return m_headerSink.Write(data, 1, size); }

size_t CAsyncRequest::OnBody(const char* data, size_t size) {
    if (m_sink == nullptr) return size;  // nobody wants the body
    return m_sink->Write(data, 1, size);
}

void CAsyncRequest::OnDone() {
    m_inDriver = false;
    TransferEnded(CURLE_OK);
}

void CAsyncRequest::OnError(int result) {
    m_inDriver = false;
    TransferEnded(result);
}

void CAsyncRequest::TransferEnded(int result) {
    m_curlResult = result;
    if (m_fileWriter && !m_fileWriter->IsDone()) {
        // The request completes only once its file is whole on disk, so nobody checks a file
        // that is still being written; the worker's descriptor tells the loop when it is.
        m_fileWriter->Close();
        m_draining = true;
        m_events->writer.Open(m_fileWriter->GetDescriptor());
        m_events->writer.ScheduleRead();
        return;
    }
    AddRef();
    m_running = 0;
    Finish();
    bool waitsForLogin = false;
    if (m_reloginAllowed && m_session != nullptr && m_session->HasLoginIdentity() && m_result == 0 &&
        m_httpCode == 403) {
        m_reloginAllowed = false;
        if (StartRelogin()) {
            m_running = 1;  // waiting for the login counts as running
            waitsForLogin = true;
        }
    }
    if (!waitsForLogin) Complete();
    Release();
}

void CAsyncRequest::WriterSignalled() {
    if (!m_draining || !m_fileWriter) return;
    m_fileWriter->ClearSignal();
    if (!m_fileWriter->IsDone()) return;
    m_events->writer.Release();
    m_draining = false;
    TransferEnded(m_curlResult);
}

void CAsyncRequest::Finish() {
    m_finished = true;
    m_result = m_curlResult;
    if (m_transfer->easy != nullptr) curl_easy_getinfo(m_transfer->easy, CURLINFO_RESPONSE_CODE, &m_httpCode);
    if (m_result == CURLE_OPERATION_TIMEDOUT && m_lowSpeedSeconds > 0) {
        // Asynchronous transfers have no overall libcurl time-out: once connected, only the
        // low-speed limit ends one this way.
        curl_off_t connected = 0;
        if (curl_easy_getinfo(m_transfer->easy, CURLINFO_PRETRANSFER_TIME_T, &connected) == CURLE_OK && connected > 0)
            m_result = kResultTooSlow;
    }
    // The last bytes may still sit in the stream buffer: a download only counts once they
    // are on disk.
    bool writerFailed = m_fileWriter && m_fileWriter->Failed();
    if (m_result == 0 && m_file && (writerFailed || !m_file->Flush())) {
        m_result = CURLE_WRITE_ERROR;
        snprintf(m_transfer->errorBuffer, sizeof(m_transfer->errorBuffer), "Failed writing %s", m_filePath.c_str());
    }
    if (m_result == 0 && m_stringOutput != nullptr && m_stringOutput->Overflowed()) m_result = CURLE_WRITE_ERROR;
    if (m_stringOutput != nullptr && m_stringOutput->Overflowed())
        snprintf(m_transfer->errorBuffer, sizeof(m_transfer->errorBuffer), "The reply is longer than %zu bytes",
                 m_stringOutput->Limit());
    if (m_result != 0) LogFailure();
}

void CAsyncRequest::Complete() {
    if (m_events) {
        m_events->complete.Cancel();
        m_events->timeout.Cancel();
    }
    if (m_end == 0 && m_start != 0) m_end = Now();
    if (m_session == nullptr || !m_registered) return;
    AddRef();
    m_session->CompleteRequest(this);
    // A login another request waits for: that one goes on now.
    if (m_reloginWaiter != nullptr) {
        CAsyncRequest* waiter = m_reloginWaiter;
        m_reloginWaiter = nullptr;
        waiter->ReloginDone(this);
    }
    Release();
}

void CAsyncRequest::Cleanup() {
    if (m_events) {
        m_events->reissue.Cancel();
        m_events->timeout.Cancel();
        m_events->complete.Cancel();
    }
    DropRelogin();
    if (m_inDriver) {
        if (CHttpDriver* driver = Driver()) driver->Remove(m_transfer->easy);
        m_inDriver = false;
    }
    // Before the file is flushed or reopened: the worker must have left it.
    StopFileWriter();
    m_sink = nullptr;
    if (m_transfer->easy != nullptr) {
        m_body.clear();
        if (m_file) m_file->Flush();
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
    m_curlResult = 0;
    m_finished = false;
    m_headers.clear();
    m_reloginAllowed = true;
    m_start = 0;
    m_end = 0;
}

void CAsyncRequest::Cancel() {
    AddRef();
    if (m_session != nullptr && m_registered) m_session->RemoveRequest(this);
    Cleanup();
    Release();
}

void CAsyncRequest::DetachSession() {
    Cleanup();
    m_registered = false;
    m_session = nullptr;
}

void CAsyncRequest::DetachLoop() {
    Cleanup();
    m_events.reset();
}

bool CAsyncRequest::ExpireIfLate() {
    if (m_running == 0 || m_timeout == 0) return false;
    int64_t now = Now();
    if (now - m_start <= m_timeout) return false;
    // On the shared driver a transfer left alone would go on: it stops here, and its
    // connection is closed rather than kept.
    if (m_inDriver) {
        if (CHttpDriver* driver = Driver()) driver->Remove(m_transfer->easy);
        m_inDriver = false;
    }
    // What the worker has not written yet is of no use any more.
    if (m_draining) StopFileWriter();
    // A login this request waited for goes on alone (the session still hears of it).
    DropRelogin();
    m_running = 0;
    m_result = -3;
    m_finished = true;
    m_end = now;
    LogFailure();
    return true;
}

bool CAsyncRequest::IsRunning() {
    if (m_running != 0) {
        if (!ExpireIfLate()) return true;
        // Noticed here rather than by the time-out's timer: completes in this dispatch.
        if (m_events) m_events->complete.Schedule();
        return false;
    }
    if (m_end == 0 && m_start != 0) m_end = Now();
    return false;
}

void CAsyncRequest::TimeoutDue() {
    if (m_running == 0) return;
    if (ExpireIfLate()) {
        Complete();
        return;
    }
    // The clock the time-out is measured on has not got there yet.
    int64_t left = m_start + m_timeout + 1 - Now();
    m_events->timeout.Schedule(std::max<int64_t>(left, 1));
}

long CAsyncRequest::GetHttpCode() {
    if (IsRunning()) return -1;
    if (m_httpCode == 0 && m_transfer->easy != nullptr && m_finished) {
        curl_easy_getinfo(m_transfer->easy, CURLINFO_RESPONSE_CODE, &m_httpCode);
    }
    return m_httpCode;
}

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

int64_t CAsyncRequest::GetElapsed() {
    if (m_start == 0) return 0;
    if (m_end != 0) return m_end - m_start;
    return Now() - m_start;
}

bool CAsyncRequest::StartRelogin() {
    CAsyncRequest* login = nullptr;
    if (!m_session->CreateRequest(&login)) return false;
    login->SetOutputString();
    if (!m_session->DoLogin(login)) {
        login->Release();
        return false;
    }
    m_relogin = login;
    login->m_reloginWaiter = this;
    return true;
}

void CAsyncRequest::DropRelogin() {
    if (m_relogin == nullptr) return;
    CAsyncRequest* login = m_relogin;
    m_relogin = nullptr;
    login->m_reloginWaiter = nullptr;
    login->Release();
}

void CAsyncRequest::ReloginDone(CAsyncRequest* login) {
    // This request holds the login's reference from here on.
    m_relogin = nullptr;
    AddRef();
    int32_t result = login->GetResultCode();
    long code = login->GetHttpCode();
    if (m_session != nullptr && m_session->m_loginCallback != nullptr) {
        m_session->m_loginCallback(result, code, login->GetBody(), m_session->m_loginUserData);
    }
    login->Release();
    if (m_running != 0) {
        if (m_session == nullptr || result != 0 || code != 200) {
            // Completes with the 403 it already has.
            m_running = 0;
            m_end = Now();
            Complete();
        } else {
            bool started = Repeat();
            m_reloginAllowed = false;
            if (!started) {
                m_running = 0;
                Complete();
            }
        }
    }
    Release();
}

bool CAsyncRequest::Schedule(const std::string& url, int64_t delayMs, Callback callback, void* userData) {
    if (m_session == nullptr) return false;
    LoopEvents* events = Events();
    if (events == nullptr) return false;
    if (!url.empty()) m_url = url;
    m_scheduleCallback = callback;
    m_scheduleUserData = userData;
    int64_t delay = delayMs;
    // A negative delay counts from the start of the previous transfer.
    if (delayMs < 0) delay = -delayMs - GetElapsed();
    if (delay > std::numeric_limits<int32_t>::max()) delay = std::numeric_limits<int32_t>::max();
    if (delay < std::numeric_limits<int32_t>::min()) delay = std::numeric_limits<int32_t>::min();
    m_reissueAt = Now() + delay;
    events->reissue.Schedule(delay);
    return true;
}

void CAsyncRequest::ScheduleDue() {
    // Due by the loop's clock but not yet by the clock the delay was measured on.
    int64_t left = m_reissueAt - Now();
    if (left > 0) {
        m_events->reissue.Schedule(left);
        return;
    }
    AddRef();
    if (m_scheduleCallback != nullptr) m_scheduleCallback(this, m_scheduleUserData);
    if (m_session != nullptr && !Repeat()) CompleteWithFailure();
    Release();
}

void CAsyncRequest::CompleteWithFailure() {
    // Its owner waits for the callback to schedule the next try: a re-issue that could not even
    // start still completes, with the reason it failed.
    if (m_session == nullptr) return;
    if (m_result == 0) m_result = CURLE_FAILED_INIT;
    m_running = 0;
    m_finished = true;
    if (!m_registered) {
        m_registered = true;
        AddRef();
        m_session->m_requests.push_back(this);
    }
    Complete();
}
