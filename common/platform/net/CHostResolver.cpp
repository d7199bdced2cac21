#include "platform/net/CHostResolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/event/CSocketEvent.h"
#include "platform/net/WsaErrors.h"

namespace {
constexpr int kHostNotFound = 11001;  // WSAHOST_NOT_FOUND

std::mutex g_lookupLock;
CHostResolver::LookupFunction g_lookup;  // empty: the system resolver

// getaddrinfo for a TCP connection; `flags` AI_NUMERICHOST only parses, which never blocks.
int GetAddress(const std::string& name, CHostResolver::EFamily family, int flags, std::string* address) {
    addrinfo hints{};
    hints.ai_family = family == CHostResolver::IPV4_ONLY ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) return WsaErrorFromGai(rc);
    int error = kHostNotFound;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (!ai->ai_addr || (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)) continue;
        char text[NI_MAXHOST];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        *address = text;
        error = 0;
        break;
    }
    freeaddrinfo(list);
    return error;
}
}  // namespace

// One lookup, shared by its owner and the worker thread that runs it, so an owner that gives up
// does not have to wait: the worker finishes alone and whichever of the two lets go last frees
// the request and closes its descriptor. The worker is an ordinary thread of this process (not
// the C library's asynchronous resolver, whose helper threads the sanitizers cannot follow), and
// touches nothing but this request and what its lambda holds.
struct CHostResolver::Request {
    explicit Request(int fd) : doneFd(fd) {}
    ~Request() { close(doneFd); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // An eventfd, readable once `done` is set.
    const int doneFd;
    std::mutex lock;
    bool done = false;
    int error = 0;
    std::string address;

    static void Run(const std::shared_ptr<Request>& request, const LookupFunction& lookup, const std::string& name,
                    EFamily family) {
        std::string address;
        int error = lookup ? lookup(name, family, &address) : GetAddress(name, family, 0, &address);
        if (error == 0 && address.empty()) error = kHostNotFound;
        {
            std::lock_guard<std::mutex> guard(request->lock);
            request->error = error;
            request->address = std::move(address);
            request->done = true;
        }
        uint64_t one = 1;
        // The counter cannot overflow with one write; the descriptor is the request's own.
        (void)!write(request->doneFd, &one, sizeof one);
    }
};

CHostResolver::CHostResolver() = default;

CHostResolver::CHostResolver(CEventLoop& loop, std::function<void()> onDone)
    : m_event(std::make_unique<CSocketEvent>(loop, [this](unsigned) { OnDescriptorReady(); })),
      m_onDone(std::move(onDone)) {}

CHostResolver::~CHostResolver() { Cancel(); }

void CHostResolver::ReplaceLookup(LookupFunction lookup) {
    std::lock_guard<std::mutex> guard(g_lookupLock);
    g_lookup = std::move(lookup);
}

void CHostResolver::Cancel() {
    // Off the loop before the descriptor can close.
    if (m_event) m_event->Release();
    m_request.reset();
    m_state = IDLE;
}

int CHostResolver::GetDescriptor() const { return m_request ? m_request->doneFd : -1; }

CHostResolver::EState CHostResolver::Start(const std::string& name, EFamily family) {
    Cancel();
    m_error = 0;
    m_address.clear();
    if (GetAddress(name, family, AI_NUMERICHOST, &m_address) == 0) return m_state = DONE;
    m_address.clear();
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        m_error = WsaLastError();
        return m_state = FAILED;
    }
    auto request = std::make_shared<Request>(fd);
    if (m_event) {
        m_event->Open(fd);
        if (!m_event->Schedule(CSocketEvent::kRead)) {
            m_error = WsaLastError();
            m_event->Release();
            return m_state = FAILED;
        }
    }
    LookupFunction lookup;
    {
        std::lock_guard<std::mutex> guard(g_lookupLock);
        lookup = g_lookup;
    }
    try {
        std::thread([request, lookup, name, family] { Request::Run(request, lookup, name, family); }).detach();
    } catch (const std::system_error& e) {
        m_error = WsaErrorFromErrno(e.code().value());
        if (m_event) m_event->Release();
        return m_state = FAILED;
    }
    m_request = std::move(request);
    return m_state = PENDING;
}

bool CHostResolver::Collect() {
    {
        std::lock_guard<std::mutex> guard(m_request->lock);
        if (!m_request->done) return false;
        m_error = m_request->error;
        m_address = m_request->address;
    }
    m_state = m_error == 0 ? DONE : FAILED;
    if (m_event) m_event->Release();
    m_request.reset();
    return true;
}

CHostResolver::EState CHostResolver::Check(std::string* address) {
    if (m_state == PENDING && m_request) Collect();
    if (m_state == DONE && address) *address = m_address;
    return m_state;
}

void CHostResolver::OnDescriptorReady() {
    if (m_state != PENDING || !m_request || !Collect()) return;
    // Last, and on a copy: the owner may start another lookup or destroy this resolver inside.
    std::function<void()> onDone = m_onDone;
    if (onDone) onDone();
}
