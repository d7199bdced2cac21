/*
 * Holds one record's text capped at its limit, counting every byte offered so that the finished
 * line can report the full length. A cut is detected by the count exceeding the kept text.
 */
#include "log/CRecordData.h"

#include <cstring>

#include "util/StringUtils.h"

// The prefix is kept whole even when it already exceeds the limit; Append then keeps nothing more.
CRecordData::CRecordData(std::string text, size_t limit)
    : m_text(std::move(text)), m_limit(limit), m_length(m_text.size()) {}

size_t CRecordData::GetText(const char** text) {
    if (text) *text = m_text.c_str();
    return m_text.size();
}

void CRecordData::Append(const char* text, size_t n) {
    // Once something was left out, nothing after it is kept either.
    const bool cut = m_length > m_text.size();
    m_length += n;
    if (cut) return;
    // Example: limit 10, 8 bytes kept, 5 offered: Utf8PrefixLength chooses how many of them fit
    // the remaining 2, and the count becomes 13.
    if (m_limit != 0 && m_text.size() + n > m_limit)
        n = m_text.size() < m_limit ? Utf8PrefixLength(text, n, m_limit - m_text.size()) : 0;
    m_text.append(text, n);
}

void CRecordData::Finish(const char* end) {
    // The note reports the full length counted, prefix included: "... [line of 13 bytes cut]".
    if (m_length > m_text.size()) m_text += " ... [line of " + std::to_string(m_length) + " bytes cut]";
    m_text.append(end, std::strlen(end));
}
