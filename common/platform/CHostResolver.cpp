#include "CHostResolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "PlatformSocket.h"
#include "WsaErrors.h"

// One lookup handed to the system's asynchronous resolver. A lookup that is already running
// cannot be cancelled, so the request is shared between the owner and the resolver's completion
// notice, and whichever of them lets go last frees it.
struct CHostResolver::Request {
    std::string name;
    addrinfo hints{};
    gaicb cb{};
    std::atomic<int> refs{2};

    void Release() {
        if (refs.fetch_sub(1) == 1) {
            if (cb.ar_result) freeaddrinfo(cb.ar_result);
            delete this;
        }
    }
    static void OnDone(sigval value) { static_cast<Request*>(value.sival_ptr)->Release(); }
};

CHostResolver::~CHostResolver() { Cancel(); }

void CHostResolver::Cancel() {
    if (m_request) {
        Request* r = m_request;
        m_request = nullptr;
        // Dequeued before it ran: no completion notice will come, so both references go here.
        if (gai_cancel(&r->cb) == EAI_CANCELED) r->Release();
        r->Release();
    }
    m_state = IDLE;
}

CHostResolver::EState CHostResolver::Start(const std::string& name) {
    Cancel();
    m_error = 0;
    if (ParseIPv4Address(name, &m_address)) return m_state = DONE;
    Request* r = new Request;
    r->name = name;
    r->hints.ai_family = AF_INET;
    r->hints.ai_socktype = SOCK_STREAM;
    r->cb.ar_name = r->name.c_str();
    r->cb.ar_request = &r->hints;
    sigevent notice;
    std::memset(&notice, 0, sizeof notice);
    notice.sigev_notify = SIGEV_THREAD;
    notice.sigev_notify_function = &Request::OnDone;
    notice.sigev_value.sival_ptr = r;
    gaicb* list[] = {&r->cb};
    int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &notice);
    if (rc != 0) {
        delete r;
        m_error = WsaErrorFromGai(rc);
        return m_state = FAILED;
    }
    m_request = r;
    return m_state = PENDING;
}

CHostResolver::EState CHostResolver::Check(uint32_t* hostOrder) {
    if (m_state == PENDING && m_request) {
        int rc = gai_error(&m_request->cb);
        if (rc == EAI_INPROGRESS) return PENDING;
        const addrinfo* ai = rc == 0 ? m_request->cb.ar_result : nullptr;
        for (; ai; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET && ai->ai_addr) break;
        }
        if (ai) {
            m_address = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
            m_error = 0;
        } else {
            m_error = rc != 0 ? WsaErrorFromGai(rc) : WsaErrorFromGai(EAI_NODATA);
        }
        Cancel();
        m_state = ai ? DONE : FAILED;
    }
    if (m_state == DONE && hostOrder) *hostOrder = m_address;
    return m_state;
}
