#pragma once
// Looks a host name up without blocking the caller: the system resolver runs on a worker thread,
// and the lookup's descriptor becomes readable when it is done. Made with an event loop, the
// resolver waits on that descriptor itself and runs its owner's callback in the loop's dispatch;
// made without one, its owner watches the descriptor (GetDescriptor) in its own loop and asks
// Check. Numeric addresses need no lookup and are answered at once, from Start.
//
// The answer is the numeric text of the first address ("192.0.2.7", "2001:db8::1"), which
// SocketConnectTcp takes without looking anything up.
//
// Threading: one owner thread. The worker shares only the requests it answers (their result and
// their descriptor), so an owner that gives up or goes away never waits for it: the worker
// finishes alone and its late answer is dropped.
//
// A lookup may never return (a resolver module that hangs), and its thread stays until it does.
// So the lookups in flight are bounded for the whole process: a request for a name (and family)
// already being looked up joins that lookup and gets its answer, and a request for another name
// while kMaxLookups are in flight fails at once with WSATRY_AGAIN, as a resolver that cannot
// answer now would; its owner tries again as after any failed lookup.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class CEventLoop;
class CSocketEvent;

class CHostResolver {
public:
    enum EState { IDLE, PENDING, DONE, FAILED };
    enum EFamily { ANY_FAMILY, IPV4_ONLY };
    // Lookups of different names in flight at once, in the whole process. A program here looks up
    // one name at a time, or two (the live stream's host, the host of the control port), and its
    // repeated requests join the lookup in flight: four leave room for a name that was changed
    // while lookups of the old one still hang, and cap what hung lookups can keep at four threads.
    static constexpr size_t kMaxLookups = 4;
    // A lookup: 0 with the numeric text of the first address in *address, or the Winsock-style
    // number of the failure (11001 host not found ...). Runs on a worker thread.
    using LookupFunction = std::function<int(const std::string& name, EFamily family, std::string* address)>;

    // Polled by its owner (Check), which may wait on GetDescriptor.
    CHostResolver();
    // Bound to `loop` (which must outlive it): `onDone` runs in a dispatch of the loop when a
    // lookup that Start left PENDING has finished (unless Check took the answer first), never
    // from Start, Check or Cancel. The owner may start another lookup, or destroy the resolver,
    // inside it.
    CHostResolver(CEventLoop& loop, std::function<void()> onDone);
    // A lookup still running is abandoned; its late answer is dropped.
    ~CHostResolver();
    CHostResolver(const CHostResolver&) = delete;
    CHostResolver& operator=(const CHostResolver&) = delete;

    // Starts a lookup of `name` (abandoning any earlier one), or joins the one in flight for it.
    // Returns the state right after: DONE for a numeric address of the family, PENDING while the
    // lookup runs, FAILED when it cannot start (GetError: WSATRY_AGAIN when kMaxLookups other
    // names are being looked up).
    EState Start(const std::string& name, EFamily family = ANY_FAMILY);
    // The state now; never waits. With DONE, *address (when given) gets the numeric address.
    EState Check(std::string* address = nullptr);
    // Abandons a running lookup and returns to IDLE.
    void Cancel();
    // The Winsock-style number of the last failure, 0 when none.
    int GetError() const { return m_error; }
    // While a lookup runs: a descriptor that becomes readable when it is done; -1 otherwise.
    int GetDescriptor() const;
    // Puts `lookup` in place of the system resolver for the lookups started from now on (an
    // empty function puts the system's back). For tests: a lookup that stalls until released.
    static void ReplaceLookup(LookupFunction lookup);
    // Lookups running now in this process (each on a thread of its own), at most kMaxLookups.
    static size_t GetLookupsInFlight();

private:
    struct Request;
    struct Lookups;
    void OnDescriptorReady();
    // Takes the finished request's result; false while it runs.
    bool Collect();

    std::shared_ptr<Request> m_request;
    std::unique_ptr<CSocketEvent> m_event;
    std::function<void()> m_onDone;
    EState m_state = IDLE;
    std::string m_address;
    int m_error = 0;
};
