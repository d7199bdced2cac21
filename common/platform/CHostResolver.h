#pragma once
// Looks a host name up to an IPv4 address without blocking the caller: the system resolver
// runs on a worker thread and the owner asks for the answer from its own loop. Dotted quads
// need no lookup and are answered at once.
//
// Threading: one owner thread; the worker shares only the request it answers.
#include <cstdint>
#include <memory>
#include <string>

class CHostResolver {
public:
    enum EState { IDLE, PENDING, DONE, FAILED };

    CHostResolver() = default;
    // A lookup still running is abandoned; its late answer is dropped.
    ~CHostResolver();
    CHostResolver(const CHostResolver&) = delete;
    CHostResolver& operator=(const CHostResolver&) = delete;

    // Starts a lookup of `name` (abandoning any earlier one). Returns the state right after:
    // DONE for a dotted quad, PENDING while the lookup runs, FAILED when it cannot start.
    EState Start(const std::string& name);
    // The state now; never waits. With DONE, *hostOrder (when given) gets the first address.
    EState Check(uint32_t* hostOrder = nullptr);
    // Abandons a running lookup and returns to IDLE.
    void Cancel();
    // The Winsock-style number of the last failure (11001 host not found ...), 0 when none.
    int GetError() const { return m_error; }

private:
    struct Request;
    std::shared_ptr<Request> m_request;
    EState m_state = IDLE;
    uint32_t m_address = 0;
    int m_error = 0;
};
