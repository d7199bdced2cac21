#pragma once
// The one libcurl multi handle of an event loop. Every asynchronous request of the sessions on
// that loop runs on it, so libcurl's connection cache keeps connections to a server open and
// the next request reuses one instead of paying a new TCP connection and TLS handshake.
//
// libcurl names each socket it waits on and what for: each gets one CSocketEvent, whose interest
// changes only when libcurl changes it. libcurl's own deadline is one CTimerEvent. Readiness and
// the deadline drive curl_multi_socket_action; finished transfers go to their handler.
//
// The owner of a loop owns its driver and hands it to the sessions it makes; the driver must
// outlive them or, when it goes first, it detaches them (their requests then fail to start).
// Loop thread only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

class CEventLoop;
class CHttpSession;
class CSocketEvent;
class CDeferEvent;
class CTimerEvent;

// What a transfer reports, on the loop's thread. The data calls come from inside libcurl: they
// only take bytes (returning fewer than offered stops the transfer with a write error) and must
// not start, stop or end transfers. OnDone and OnError come after libcurl has let go of the
// transfer; there anything goes.
class IHttpTransferHandler {
public:
    virtual size_t OnHeaders(const char* data, size_t size) = 0;
    virtual size_t OnBody(const char* data, size_t size) = 0;
    // The whole reply has arrived (any HTTP status).
    virtual void OnDone() = 0;
    // The transfer failed; `result` is libcurl's code.
    virtual void OnError(int result) = 0;

protected:
    virtual ~IHttpTransferHandler() = default;
};

class CHttpDriver {
public:
    explicit CHttpDriver(CEventLoop& loop);
    ~CHttpDriver();
    CHttpDriver(const CHttpDriver&) = delete;
    CHttpDriver& operator=(const CHttpDriver&) = delete;

    CEventLoop& GetLoop() const { return m_loop; }
    bool IsValid() const { return m_multi != nullptr; }

    // Runs the transfer set up on `easy` (libcurl's easy handle, an opaque pointer here so that
    // no user of this header sees libcurl). Its header and body data and its end go to `handler`.
    // False when libcurl refuses it.
    bool Add(void* easy, IHttpTransferHandler& handler);
    // Stops a transfer; nothing more is reported for it. A handle not running here is ignored.
    void Remove(void* easy);
    size_t GetTransferCount() const { return m_transfers.size(); }

    // Sessions name themselves here so that a driver that goes first can detach them.
    void Attach(CHttpSession* session) { m_sessions.insert(session); }
    void Detach(CHttpSession* session) { m_sessions.erase(session); }

private:
    struct Transfer {
        IHttpTransferHandler* handler;
        uint64_t serial;
    };

    static int OnSocket(void* easy, int socket, int what, void* self, void* socketData);
    static int OnTimer(void* multi, long timeoutMs, void* self);
    static size_t OnHeaderData(char* data, size_t size, size_t count, void* handler);
    static size_t OnBodyData(char* data, size_t size, size_t count, void* handler);
    void SocketReady(int socket, unsigned events);
    void TimerDue();
    // libcurl's completion messages, each reported to a transfer that is still here.
    void ReportFinished();

    CEventLoop& m_loop;
    void* m_multi = nullptr;
    std::unique_ptr<CTimerEvent> m_timer;
    // libcurl's "at once" (a transfer added, a connection to check): run at the end of this
    // dispatch instead of as a timer, which would make the loop's next wait one of no time.
    std::unique_ptr<CDeferEvent> m_due;
    std::map<int, std::unique_ptr<CSocketEvent>> m_sockets;
    // Socket events libcurl let go of while one of them may be dispatching: freed on the next entry.
    std::vector<std::unique_ptr<CSocketEvent>> m_retired;
    std::map<void*, Transfer> m_transfers;
    uint64_t m_nextSerial = 1;
    std::set<CHttpSession*> m_sessions;
};
