#pragma once
// One HTTP request that runs without blocking: the HTTP driver of its session's event loop runs
// the transfer and completes it on that loop's thread.
#include <cstddef>
#include <cstdint>
#include <string>

class ICppFile;

class IAsyncRequest {
public:
    // Called on the main loop: on completion (SetUserCallback) or just before a
    // scheduled re-issue (Schedule).
    typedef void (*Callback)(IAsyncRequest* request, void* userData);

    virtual long AddRef() = 0;
    virtual long Release() = 0;
    // Output setters are refused (false) while a transfer runs.
    virtual bool SetOutputFile(const std::string& path) = 0;
    virtual bool SetOutputEncryptedFile(const std::string& path, const std::string& key) = 0;
    // The body goes to a text (GetBody) of at most `maxBytes`: a longer one ends the transfer
    // with an error.
    static constexpr size_t kDefaultMaxStringBytes = size_t(64) << 20;
    virtual bool SetOutputString(size_t maxBytes = kDefaultMaxStringBytes) = 0;
    // A file output of the transfers started from now on is written by a worker thread: the
    // loop only queues the bytes, so a write the disk holds up does not hold up the loop. The
    // request completes once everything is written and flushed. Off by default.
    virtual void SetOutputFileWriterThread(bool enabled) = 0;
    // An empty url means the stored one (a repeat). Post with a null body keeps the stored body.
    virtual bool Get(const std::string& url = std::string()) = 0;
    virtual bool Post(const std::string& url = std::string(), const std::string* body = nullptr) = 0;
    // Re-issues the request after delayMs; a negative delay counts from the previous start.
    virtual bool Schedule(const std::string& url, int64_t delayMs, Callback callback, void* userData) = 0;
    // A body makes the request a POST; null makes it a GET and drops the body.
    virtual void SetPostBody(const std::string* body) = 0;
    virtual void Cancel() = 0;
    virtual std::string GetUrl() = 0;
    virtual bool IsRunning() = 0;
    virtual bool HasError() = 0;
    // 0 success, >0 libcurl result, -2 multi interface failure, -3 time-out, -4 (kResultTooSlow)
    // slower than the low-speed limit.
    static constexpr int32_t kResultTooSlow = -4;
    virtual int32_t GetResultCode() = 0;
    // -1 while running.
    virtual long GetHttpCode() = 0;
    virtual std::string GetErrorText() = 0;
    virtual const std::string& GetHeaders() = 0;
    virtual const std::string& GetBody() = 0;
    virtual ICppFile* GetFile() = 0;
    virtual void SetUserCallback(Callback callback, void* userData) = 0;
    virtual void SetTimeout(int64_t ms) = 0;
    // Bytes per second the body may arrive at, 0 for no limit (set before the request starts).
    // A limited transfer reads less in each pass of the loop that drives it.
    virtual void SetMaxReceiveSpeed(int64_t bytesPerSecond) = 0;
    // A transfer that receives less than `bytesPerSecond` for `seconds` in a row ends with an
    // error (0 seconds: no such limit; set before the request starts).
    virtual void SetLowSpeedLimit(int64_t bytesPerSecond, int64_t seconds) = 0;
    virtual int64_t GetTimeout() = 0;
    virtual int64_t GetElapsed() = 0;
    // Finished with result 0 and an HTTP 2xx status (a 404 page is no success).
    virtual bool Succeeded() = 0;

protected:
    virtual ~IAsyncRequest() = default;
};
