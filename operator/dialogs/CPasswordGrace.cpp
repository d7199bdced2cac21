#include "dialogs/CPasswordGrace.h"

bool CPasswordGrace::Allows(uint64_t nowMs, bool reuseAllowed) const {
    if (!reuseAllowed || m_successMs == 0) return false;
    // A clock that seems to run backwards proves nothing about the age: ask again.
    if (nowMs < m_successMs) return false;
    return nowMs - m_successMs < kGraceMs;
}
