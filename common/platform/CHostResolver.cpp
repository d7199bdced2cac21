#include "CHostResolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "PlatformSocket.h"
#include "WsaErrors.h"

// One lookup, shared by its owner and the worker thread that runs the system resolver, so
// an owner that gives up does not have to wait: the worker finishes alone and whichever of the
// two lets go last frees the request. The worker is an ordinary thread of this process (not the
// C library's asynchronous resolver, whose helper threads the sanitizers cannot follow).
struct CHostResolver::Request {
    std::mutex lock;
    bool done = false;
    bool found = false;
    uint32_t address = 0;
    int error = 0;

    static void Run(const std::shared_ptr<Request>& request, const std::string& name) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        int rc = getaddrinfo(name.c_str(), nullptr, &hints, &result);
        const addrinfo* ai = rc == 0 ? result : nullptr;
        for (; ai; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET && ai->ai_addr) break;
        }
        std::lock_guard<std::mutex> guard(request->lock);
        if (ai) {
            request->found = true;
            request->address = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
        } else {
            request->error = WsaErrorFromGai(rc != 0 ? rc : EAI_NODATA);
        }
        request->done = true;
        if (result) freeaddrinfo(result);
    }
};

CHostResolver::~CHostResolver() { Cancel(); }

void CHostResolver::Cancel() {
    m_request.reset();
    m_state = IDLE;
}

CHostResolver::EState CHostResolver::Start(const std::string& name) {
    Cancel();
    m_error = 0;
    if (ParseIPv4Address(name, &m_address)) return m_state = DONE;
    auto request = std::make_shared<Request>();
    try {
        std::thread([request, name] { Request::Run(request, name); }).detach();
    } catch (const std::system_error& e) {
        m_error = WsaErrorFromErrno(e.code().value());
        return m_state = FAILED;
    }
    m_request = std::move(request);
    return m_state = PENDING;
}

CHostResolver::EState CHostResolver::Check(uint32_t* hostOrder) {
    if (m_state == PENDING && m_request) {
        {
            std::lock_guard<std::mutex> guard(m_request->lock);
            if (!m_request->done) return PENDING;
            if (m_request->found) {
                m_address = m_request->address;
                m_state = DONE;
            } else {
                m_error = m_request->error;
                m_state = FAILED;
            }
        }
        m_request.reset();
    }
    if (m_state == DONE && hostOrder) *hostOrder = m_address;
    return m_state;
}
