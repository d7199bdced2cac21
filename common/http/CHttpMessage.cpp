/*
 * Headers stay in arrival order in a vector, with a lower-cased name index into it, so lookups
 * ignore case while GetHeaders keeps the original spelling.
 */
#include "http/CHttpMessage.h"

#include <cctype>

namespace {
const std::string kEmpty;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
}  // namespace

const std::string& CHttpMessage::GetStartLinePart(int index) const {
    // Out-of-range parts get a static empty string, so the returned reference stays valid.
    if (index < 0 || index > 2) return kEmpty;
    return m_startLine[index];
}

void CHttpMessage::SetStartLinePart(int index, const std::string& text) {
    if (index >= 0 && index <= 2) m_startLine[index] = text;
}

std::string CHttpMessage::GetHeader(const std::string& name) const {
    auto it = m_index.find(Lower(name));
    return it == m_index.end() ? std::string() : m_headers[it->second].second;
}

bool CHttpMessage::HasHeader(const std::string& name) const { return m_index.count(Lower(name)) != 0; }

void CHttpMessage::SetHeader(const std::string& name, const std::string& value) {
    // A repeated name ("Host" after "host") keeps its first spelling and slot; only the value
    // changes.
    auto inserted = m_index.emplace(Lower(name), m_headers.size());
    if (inserted.second)
        m_headers.emplace_back(name, value);
    else
        m_headers[inserted.first->second].second = value;
}
