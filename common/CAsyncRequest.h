#pragma once
// An HTTP request on a libcurl easy handle driven by a multi handle of its own, advanced by
// the session pump on the main loop. libcurl names the sockets it waits on and when it wants
// to be called again; the sockets go into the sessions' shared poller, whose descriptor the
// main loop waits on, and the time into the loop's next deadline.
#include "IAsyncRequest.h"
#include "CStringWriteCallback.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CHttpSession;
class CppFile;
class CThreadedFileWriteCallback;
class ITimer;
class IWriteCallback;

class CAsyncRequest : public IAsyncRequest {
public:
    explicit CAsyncRequest(CHttpSession* session);
    CAsyncRequest(const CAsyncRequest&) = delete;
    CAsyncRequest& operator=(const CAsyncRequest&) = delete;

    long AddRef() override { return ++m_refs; }
    long Release() override;
    bool SetOutputFile(const std::string& path) override;
    bool SetOutputEncryptedFile(const std::string& path, const std::string& key) override;
    bool SetOutputString() override;
    void SetOutputFileWriterThread(bool enabled) override { m_fileWriterThread = enabled; }
    bool Get(const std::string& url = std::string()) override;
    bool Post(const std::string& url = std::string(), const std::string* body = nullptr) override;
    bool Schedule(const std::string& url, int64_t delayMs, Callback callback, void* userData) override;
    void SetPostBody(const std::string* body) override;
    void Cancel() override;
    std::string GetUrl() override { return m_url; }
    bool IsRunning() override;
    bool HasError() override { return GetResultCode() != 0; }
    int32_t GetResultCode() override;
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
    bool Poll();   // true = completed
    // Milliseconds until the pump has work for this request without socket activity (libcurl's
    // own timers, our time-out), -1 when nothing is due.
    int64_t MsUntilDue() const;
    bool IsRegistered() const { return m_registered; }
    bool IsPost() const { return m_post; }
    void SetReloginAllowed(bool allowed) { m_reloginAllowed = allowed; }
    // libcurl's own description of the last failure ("" when none).
    std::string GetErrorDetail() const;
    Callback GetUserCallback() const { return m_userCallback; }
    void* GetUserData() const { return m_userData; }

private:
    friend class CHttpSession;
    ~CAsyncRequest() override;

    bool Start(const std::string& url);
    bool Prepare(const std::string& url);
    void Cleanup();
    void DropOutput();
    // Starts the worker that writes the file of the transfer being prepared; false falls back
    // to writing on the loop.
    bool StartFileWriter();
    // Drops what the worker has not written yet and waits until it has left the file.
    void StopFileWriter();
    // libcurl has ended the transfer: the request completes, or, while the worker still writes,
    // waits for it. True when completed.
    bool TransferEnded();
    bool ReopenOutput();
    // Reads libcurl's completion message once the transfer has ended.
    void Finish();
    bool Repeat();
    // Registers a request whose start failed as completed, so that the pump runs its callback.
    void CompleteWithFailure();
    bool StartRelogin();
    void DetachSession();
    void LogFailure();
    static int OnTimer(ITimer* timer, void* userData);
    // One step of the transfer: each socket libcurl waits on, then its expired timers. Returns
    // libcurl's multi interface code.
    int Drive(int* running);
    void ForgetSockets();
    static int64_t Now();

    long m_refs = 1;
    CHttpSession* m_session;

    // libcurl's handles for the running transfer and its error text; kept out of this header so
    // that no user of a request sees libcurl.
    struct Transfer;
    std::unique_ptr<Transfer> m_transfer;

    std::string m_url;
    std::string m_postBody;
    bool m_post = false;
    std::string m_headers;
    std::string m_body;
    std::string m_cookieHeader;
    CStringWriteCallback* m_headerSink;

    IWriteCallback* m_output = nullptr;
    CStringWriteCallback* m_stringOutput = nullptr;   // m_output when the body goes to m_body
    CppFile* m_file = nullptr;                         // owned
    std::string m_filePath;
    std::string m_fileKey;
    bool m_fileEncrypted = false;
    bool m_fileWritten = false;   // a transfer wrote into the file since it was opened
    bool m_fileWriterThread = false;
    CThreadedFileWriteCallback* m_fileWriter = nullptr;   // the running transfer's, when asked for
    bool m_draining = false;   // libcurl is done, the worker still writes

    int m_running = 0;
    long m_httpCode = 0;
    int32_t m_result = 0;
    bool m_finished = false;   // the completion message was read

    bool m_reloginAllowed = true;
    bool m_registered = false;

    Callback m_userCallback = nullptr;
    void* m_userData = nullptr;
    Callback m_scheduleCallback = nullptr;
    void* m_scheduleUserData = nullptr;
    ITimer* m_timer = nullptr;

    CAsyncRequest* m_relogin = nullptr;

    int64_t m_start = 0;
    int64_t m_end = 0;
    int64_t m_timeout = 0;
    int64_t m_maxReceiveSpeed = 0;
    int64_t m_lowSpeedBytes = 0;
    int64_t m_lowSpeedSeconds = 0;
    std::vector<int> m_sockets;   // the sockets libcurl waits on, as it last told
    int64_t m_curlDue = -1;       // when libcurl wants a call (Now() clock), -1 = never
};
