#pragma once
// An HTTP request on a libcurl easy handle run by the HTTP driver of its session's loop. The
// driver reports the reply's headers, body and end to it; its re-issue and its time-out are
// timers on the same loop, so nothing polls it. A finished request reports to its session
// (cookies, login) and then to its owner's callback, on the loop's thread.
#include <cstdint>
#include <memory>
#include <string>

#include "http/CHttpDriver.h"
#include "http/CStringWriteCallback.h"
#include "http/IAsyncRequest.h"

class CHttpSession;
class CppFile;
class CThreadedFileWriteCallback;
class IWriteCallback;

class CAsyncRequest : public IAsyncRequest, private IHttpTransferHandler {
public:
    explicit CAsyncRequest(CHttpSession* session);
    CAsyncRequest(const CAsyncRequest&) = delete;
    CAsyncRequest& operator=(const CAsyncRequest&) = delete;

    long AddRef() override { return ++m_refs; }
    long Release() override;
    bool SetOutputFile(const std::string& path) override;
    bool SetOutputEncryptedFile(const std::string& path, const std::string& key) override;
    bool SetOutputString(size_t maxBytes = kDefaultMaxStringBytes) override;
    void SetOutputFileWriterThread(bool enabled) override { m_fileWriterThread = enabled; }
    bool Get(const std::string& url = std::string()) override;
    bool Post(const std::string& url = std::string(), const std::string* body = nullptr) override;
    bool Schedule(const std::string& url, int64_t delayMs, Callback callback, void* userData) override;
    void SetPostBody(const std::string* body) override;
    void Cancel() override;
    std::string GetUrl() override { return m_url; }
    bool IsRunning() override;
    bool HasError() override { return GetResultCode() != 0; }
    int32_t GetResultCode() override { return m_result; }
    long GetHttpCode() override;
    std::string GetErrorText() override;
    const std::string& GetHeaders() override { return m_headers; }
    const std::string& GetBody() override { return m_body; }
    ICppFile* GetFile() override;
    void SetUserCallback(Callback callback, void* userData) override;
    void SetTimeout(int64_t ms) override { m_timeout = ms < 0 ? 0 : ms; }
    void SetMaxReceiveSpeed(int64_t bytesPerSecond) override {
        m_maxReceiveSpeed = bytesPerSecond < 0 ? 0 : bytesPerSecond;
    }
    void SetLowSpeedLimit(int64_t bytesPerSecond, int64_t seconds) override {
        m_lowSpeedBytes = bytesPerSecond < 0 ? 0 : bytesPerSecond;
        m_lowSpeedSeconds = seconds < 0 ? 0 : seconds;
    }
    int64_t GetTimeout() override { return m_timeout; }
    int64_t GetElapsed() override;
    bool Succeeded() override;

    // Session side.
    bool IsRegistered() const { return m_registered; }
    void SetReloginAllowed(bool allowed) { m_reloginAllowed = allowed; }
    void* GetUserData() const { return m_userData; }

private:
    friend class CHttpSession;
    ~CAsyncRequest() override;

    // IHttpTransferHandler: what the driver reports.
    size_t OnHeaders(const char* data, size_t size) override;
    size_t OnBody(const char* data, size_t size) override;
    void OnDone() override;
    void OnError(int result) override;

    bool Start(const std::string& url);
    bool Prepare(const std::string& url);
    void Cleanup();
    void DropOutput();
    // Starts the worker that writes the file of the transfer being prepared; false falls back
    // to writing on the loop.
    bool StartFileWriter();
    // Drops what the worker has not written yet and waits until it has left the file.
    void StopFileWriter();
    // libcurl has ended the transfer: once the worker has written everything, the result is
    // read, a 403 may start a login, and otherwise the request completes.
    void TransferEnded(int result);
    void WriterSignalled();
    void Finish();
    bool ReopenOutput();
    bool Repeat();
    // The request has ended: the session and the owner's callback hear of it.
    void Complete();
    // Registers a request whose re-issue could not start and completes it with the reason.
    void CompleteWithFailure();
    // Ends a request whose time-out has passed (the transfer stops); true when it did.
    bool ExpireIfLate();
    void TimeoutDue();
    void ScheduleDue();
    bool StartRelogin();
    void ReloginDone(CAsyncRequest* login);
    void DropRelogin();
    void DetachSession();
    // The session's driver (and so its loop) is going or changing: stop and drop the loop events.
    void DetachLoop();
    CHttpDriver* Driver() const;
    // The loop events of this request, made on first use on its session's loop; null without one.
    struct LoopEvents;
    LoopEvents* Events();
    void LogFailure();
    static int64_t Now();

    long m_refs = 1;
    CHttpSession* m_session;

    // libcurl's handle for the transfer and its error text; kept out of this header so that no
    // user of a request sees libcurl.
    struct Transfer;
    std::unique_ptr<Transfer> m_transfer;
    std::unique_ptr<LoopEvents> m_events;
    bool m_inDriver = false;  // the driver runs the transfer

    std::string m_url;
    std::string m_postBody;
    bool m_post = false;
    std::string m_headers;
    std::string m_body;
    std::string m_cookieHeader;
    CStringWriteCallback m_headerSink;

    std::unique_ptr<IWriteCallback> m_output;
    CStringWriteCallback* m_stringOutput = nullptr;  // m_output when the body goes to m_body
    std::unique_ptr<CppFile> m_file;
    std::string m_filePath;
    std::string m_fileKey;
    bool m_fileEncrypted = false;
    bool m_fileWritten = false;  // a transfer wrote into the file since it was opened
    bool m_fileWriterThread = false;
    std::unique_ptr<CThreadedFileWriteCallback> m_fileWriter;  // the running transfer's, when asked for
    IWriteCallback* m_sink = nullptr;                          // where the running transfer's body goes
    bool m_draining = false;                                   // libcurl is done, the worker still writes
    int m_curlResult = 0;                                      // libcurl's result of the ended transfer

    int m_running = 0;
    long m_httpCode = 0;
    int32_t m_result = 0;
    bool m_finished = false;  // the result is known

    bool m_reloginAllowed = true;
    bool m_registered = false;

    Callback m_userCallback = nullptr;
    void* m_userData = nullptr;
    Callback m_scheduleCallback = nullptr;
    void* m_scheduleUserData = nullptr;

    CAsyncRequest* m_relogin = nullptr;        // the login this request waits for (a reference)
    CAsyncRequest* m_reloginWaiter = nullptr;  // on a login: the request waiting for it

    int64_t m_start = 0;
    int64_t m_end = 0;
    int64_t m_reissueAt = 0;  // when a scheduled re-issue is due, on the clock of Now()
    int64_t m_timeout = 0;
    int64_t m_maxReceiveSpeed = 0;
    int64_t m_lowSpeedBytes = 0;
    int64_t m_lowSpeedSeconds = 0;
};
