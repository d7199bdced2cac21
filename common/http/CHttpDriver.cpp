#include "http/CHttpDriver.h"

#include <curl/curl.h>

#include <utility>

#include "http/CHttpSession.h"
#include "log/CLogger.h"
#include "platform/event/CDeferEvent.h"
#include "platform/event/CEventLoop.h"
#include "platform/event/CSocketEvent.h"
#include "platform/event/CTimerEvent.h"

CHttpDriver::CHttpDriver(CEventLoop& loop)
    : m_loop(loop),
      m_timer(new CTimerEvent(loop, [this] { TimerDue(); })),
      m_due(new CDeferEvent(loop, [this] { TimerDue(); })) {
    CHttpSession::AcquireLibrary();
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        if (g_pLogger != nullptr) g_pLogger->Log(LL_ERROR) << "Can't create the HTTP transfer driver";
        return;
    }
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CHttpDriver::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CHttpDriver::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    m_multi = multi;
}

CHttpDriver::~CHttpDriver() {
    // Sessions that outlive their loop's driver keep their settings; their requests stop here.
    std::set<CHttpSession*> sessions;
    sessions.swap(m_sessions);
    for (CHttpSession* session : sessions) session->DetachDriver();
    if (m_multi != nullptr) {
        for (auto& transfer : m_transfers) curl_multi_remove_handle(m_multi, transfer.first);
        m_transfers.clear();
        // Closes the connections kept for reuse; libcurl names their sockets on the way out.
        curl_multi_cleanup(m_multi);
        m_multi = nullptr;
    }
    m_sockets.clear();
    m_retired.clear();
    m_timer.reset();
    m_due.reset();
    CHttpSession::ReleaseLibrary();
}

bool CHttpDriver::Add(void* easy, IHttpTransferHandler& handler) {
    if (m_multi == nullptr || easy == nullptr) return false;
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CHttpDriver::OnHeaderData);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(&handler));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CHttpDriver::OnBodyData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&handler));
    m_transfers[easy] = Transfer{&handler, m_nextSerial++};
    // libcurl asks for its first call through the timer (at once): the transfer starts from
    // the loop, never inside the caller.
    if (curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
        m_transfers.erase(easy);
        return false;
    }
    return true;
}

void CHttpDriver::Remove(void* easy) {
    auto it = m_transfers.find(easy);
    if (it == m_transfers.end()) return;
    m_transfers.erase(it);
    // A transfer stopped half-way leaves its connection closed, not in the cache.
    curl_multi_remove_handle(m_multi, easy);
}

int CHttpDriver::OnSocket(void*, int socket, int what, void* self, void* socketData) {
    CHttpDriver* driver = static_cast<CHttpDriver*>(self);
    auto it = driver->m_sockets.find(socket);
    if (what == CURL_POLL_REMOVE) {
        if (it != driver->m_sockets.end()) {
            // Cancelled now, while the descriptor is still open; the object may be the one
            // dispatching, so it is freed later.
            it->second->Cancel();
            driver->m_retired.push_back(std::move(it->second));
            driver->m_sockets.erase(it);
        }
        return 0;
    }
    (void)socketData;
    if (it == driver->m_sockets.end()) {
        std::unique_ptr<CSocketEvent> event(new CSocketEvent(
            driver->m_loop, [driver, socket](unsigned events) { driver->SocketReady(socket, events); }, socket));
        it = driver->m_sockets.emplace(socket, std::move(event)).first;
    }
    unsigned flags = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) flags |= CSocketEvent::kRead;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) flags |= CSocketEvent::kWrite;
    // The event tells the loop only when this differs from what it waits for already.
    it->second->Schedule(flags);
    return 0;
}

int CHttpDriver::OnTimer(void*, long timeoutMs, void* self) {
    CHttpDriver* driver = static_cast<CHttpDriver*>(self);
    if (timeoutMs < 0) {
        driver->m_timer->Cancel();
        driver->m_due->Cancel();
    } else if (timeoutMs == 0) {
        driver->m_timer->Cancel();
        driver->m_due->Schedule();
    } else {
        driver->m_due->Cancel();
        driver->m_timer->Schedule(timeoutMs);
    }
    return 0;
}

size_t CHttpDriver::OnHeaderData(char* data, size_t size, size_t count, void* handler) {
    return static_cast<IHttpTransferHandler*>(handler)->OnHeaders(data, size * count);
}

size_t CHttpDriver::OnBodyData(char* data, size_t size, size_t count, void* handler) {
    return static_cast<IHttpTransferHandler*>(handler)->OnBody(data, size * count);
}

void CHttpDriver::SocketReady(int socket, unsigned events) {
    m_retired.clear();
    int mask = 0;
    if (events & (CSocketEvent::kRead | CSocketEvent::kHangup)) mask |= CURL_CSELECT_IN;
    if (events & CSocketEvent::kWrite) mask |= CURL_CSELECT_OUT;
    if (events & CSocketEvent::kError) mask |= CURL_CSELECT_ERR;
    int running = 0;
    curl_multi_socket_action(m_multi, socket, mask, &running);
    ReportFinished();
}

void CHttpDriver::TimerDue() {
    m_retired.clear();
    int running = 0;
    curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
    ReportFinished();
}

void CHttpDriver::ReportFinished() {
    // Gathered first: a report may stop or start other transfers, which ends the life of
    // libcurl's messages.
    struct Finished {
        CURL* easy;
        uint64_t serial;
        CURLcode result;
    };
    std::vector<Finished> finished;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto it = m_transfers.find(message->easy_handle);
        if (it == m_transfers.end()) continue;
        finished.push_back({message->easy_handle, it->second.serial, message->data.result});
    }
    for (const Finished& done : finished) {
        auto it = m_transfers.find(done.easy);
        // Stopped by an earlier report, or a new transfer on a recycled handle.
        if (it == m_transfers.end() || it->second.serial != done.serial) continue;
        IHttpTransferHandler* handler = it->second.handler;
        m_transfers.erase(it);
        curl_multi_remove_handle(m_multi, done.easy);
        if (done.result == CURLE_OK) {
            handler->OnDone();
        } else {
            handler->OnError(static_cast<int>(done.result));
        }
    }
}
