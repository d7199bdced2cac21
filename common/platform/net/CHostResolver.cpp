#include "platform/net/CHostResolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/event/CSocketEvent.h"
#include "platform/net/WsaErrors.h"

namespace {
constexpr int kHostNotFound = 11001;  // WSAHOST_NOT_FOUND
constexpr int kTryAgain = 11002;      // WSATRY_AGAIN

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

// One owner's request. The worker whose lookup answers it holds it only weakly while the lookup
// runs (see Lookups), and for a moment while it hands the answer over: an owner that gives up
// never waits, and its request and descriptor are freed at once (or right after the hand-over),
// not when a lookup that may never end returns.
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

    void Finish(int result, const std::string& answer) {
        {
            std::lock_guard<std::mutex> guard(lock);
            error = result;
            address = answer;
            done = true;
        }
        uint64_t one = 1;
        // The counter cannot overflow with one write; the descriptor is the request's own.
        (void)!write(doneFd, &one, sizeof one);
    }
};

// The lookups in flight in this process, one per name and family, each with the requests
// waiting for it. A worker is an ordinary thread of this process (not the C library's
// asynchronous resolver, whose helper threads the sanitizers cannot follow); a lookup that never
// returns keeps its thread for good, so their number is bounded: a request for a name already
// being looked up joins that lookup, and one for another name beyond the bound fails at once.
struct CHostResolver::Lookups {
    using Key = std::pair<std::string, EFamily>;

    std::mutex lock;
    LookupFunction replacement;  // empty: the system resolver
    std::map<Key, std::vector<std::weak_ptr<Request>>> inFlight;

    static Lookups& Get() {
        // Never destroyed: a worker may still finish while the process exits.
        static Lookups* lookups = new Lookups;
        return *lookups;
    }

    // Runs on the worker: the lookup, then the answer to every request still waiting for it.
    void Run(const Key& key, const LookupFunction& lookup) {
        std::string address;
        int error = lookup ? lookup(key.first, key.second, &address) : GetAddress(key.first, key.second, 0, &address);
        if (error == 0 && address.empty()) error = kHostNotFound;
        std::vector<std::weak_ptr<Request>> waiting;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = inFlight.find(key);
            if (it != inFlight.end()) {
                waiting.swap(it->second);
                inFlight.erase(it);
            }
        }
        for (const std::weak_ptr<Request>& weak : waiting)
            if (std::shared_ptr<Request> request = weak.lock()) request->Finish(error, address);
    }
};

CHostResolver::CHostResolver() = default;

CHostResolver::CHostResolver(CEventLoop& loop, std::function<void()> onDone)
    : m_event(std::make_unique<CSocketEvent>(loop, [this](unsigned) { OnDescriptorReady(); })),
      m_onDone(std::move(onDone)) {}

CHostResolver::~CHostResolver() { Cancel(); }

void CHostResolver::ReplaceLookup(LookupFunction lookup) {
    Lookups& lookups = Lookups::Get();
    std::lock_guard<std::mutex> guard(lookups.lock);
    lookups.replacement = std::move(lookup);
}

size_t CHostResolver::GetLookupsInFlight() {
    Lookups& lookups = Lookups::Get();
    std::lock_guard<std::mutex> guard(lookups.lock);
    return lookups.inFlight.size();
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
    Lookups& lookups = Lookups::Get();
    std::lock_guard<std::mutex> guard(lookups.lock);
    const Lookups::Key key(name, family);
    auto running = lookups.inFlight.find(key);
    if (running == lookups.inFlight.end() && lookups.inFlight.size() >= kMaxLookups) {
        // As a resolver that cannot answer now would say; the owner tries again later.
        m_error = kTryAgain;
        return m_state = FAILED;
    }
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
    if (running != lookups.inFlight.end()) {
        // Requests given up meanwhile go from the list: a lookup that never returns must not
        // collect one entry for every retry of its owners.
        std::vector<std::weak_ptr<Request>>& waiting = running->second;
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [](const std::weak_ptr<Request>& weak) { return weak.expired(); }),
                      waiting.end());
        waiting.push_back(request);
    } else {
        LookupFunction lookup = lookups.replacement;
        lookups.inFlight[key].push_back(request);
        try {
            std::thread([&lookups, key, lookup] { lookups.Run(key, lookup); }).detach();
        } catch (const std::system_error& e) {
            lookups.inFlight.erase(key);
            m_error = WsaErrorFromErrno(e.code().value());
            if (m_event) m_event->Release();
            return m_state = FAILED;
        }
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
