/*
 * Keeps one client's HTTP session, which is created on first use, and one pending asynchronous
 * request per slot. The destructor cancels and releases every request before it drops the HTTP
 * session.
 */
#include "CControlSession.h"

#include "http/CHttpSession.h"
#include "http/IAsyncRequest.h"

CControlSession::CControlSession(const std::string& instanceId) : m_instanceId(instanceId) {}

CControlSession::~CControlSession() {
    for (int i = 0; i < SLOT_COUNT; ++i) ReleaseRequest(static_cast<ERequestSlot>(i));
    m_http.reset();
}

CHttpSession* CControlSession::EnsureHttpSession() {
    if (!m_http) m_http.reset(new CHttpSession());
    return m_http.get();
}

void CControlSession::ReleaseRequest(ERequestSlot slot) {
    IAsyncRequest*& request = m_requests[slot];
    if (!request) return;
    request->Cancel();
    request->Release();
    // Clearing the slot lets HasPendingRequests and a repeated release find it empty.
    request = nullptr;
}

bool CControlSession::HasPendingRequests() const {
    for (IAsyncRequest* r : m_requests)
        if (r) return true;
    return false;
}
