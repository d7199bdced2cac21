#pragma once
// How long a successful administrator login spares the operator the password question. The
// window records every ADMIN_LOGIN_RESULT "OK" here; hiding the window or losing the service
// forgets it, and so does every question that is asked again.
//
// Threading: the GUI thread only. Times are monotonic milliseconds given by the caller.
#include <cstdint>

class CPasswordGrace {
public:
    static constexpr uint64_t kGraceMs = 120000;

    void RecordSuccess(uint64_t nowMs) { m_successMs = nowMs == 0 ? 1 : nowMs; }
    void Forget() { m_successMs = 0; }
    // True when the caller allows reuse and the last success is younger than the grace.
    bool Allows(uint64_t nowMs, bool reuseAllowed) const;

private:
    uint64_t m_successMs = 0;  // 0: none
};
