/*
 * Thread-safe reference counting for record text: the last Release deletes the object, and GetText
 * exposes the internal text and its length.
 */
#include "CRecordData.h"

long CRecordData::AddRef() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

long CRecordData::Release() {
    // Acquire-release ordering makes every holder's earlier writes visible to the thread that
    // deletes the object.
    long n = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
}

size_t CRecordData::GetText(const char** text) {
    if (text) *text = m_text.c_str();
    return m_text.size();
}
