#include "http/CHttpParser.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "util/StringUtils.h"

namespace {
// A plain decimal number not above the limit; no sign, no blanks, no other characters.
bool ParseLength(const std::string& text, size_t limit, size_t& value) {
    if (text.empty()) return false;
    size_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<size_t>(c - '0');
        if (v > limit) return false;
    }
    value = v;
    return true;
}
}  // namespace

CHttpParser::CHttpParser(size_t bodyLimit, size_t headerLimit, HttpMessageCallback callback, void* userData)
    : m_bodyLimit(bodyLimit), m_headerLimit(headerLimit), m_callback(callback), m_userData(userData) {}

CHttpParser::~CHttpParser() {
    if (m_destroyed) *m_destroyed = true;
}

void CHttpParser::Reset() {
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    std::memset(m_tail, 0, sizeof(m_tail));
    m_message.reset();
}

bool CHttpParser::Feed(const void* data, size_t length, size_t* consumed) {
    if (consumed) *consumed = length;
    const char* bytes = static_cast<const char*>(data);
    size_t pos = 0;
    for (;;) {
        if (!m_message) {
            if (pos >= length) return true;
            // Continue the terminator search where the previous call stopped: only the new
            // bytes are looked at, with the last three collected ones as context, so a block
            // that arrives one byte at a time costs the same per byte as one that arrives whole.
            bool found = false;
            size_t end = length;
            for (size_t i = pos; i < length; ++i) {
                char c = bytes[i];
                found =
                    c == '\n' && (m_tail[2] == '\n' || (m_tail[2] == '\r' && m_tail[1] == '\n' && m_tail[0] == '\r'));
                m_tail[0] = m_tail[1];
                m_tail[1] = m_tail[2];
                m_tail[2] = c;
                if (found) {
                    end = i + 1;
                    break;
                }
            }
            if (m_buffer.size() + (end - pos) > m_headerLimit) {
                Reset();
                return false;
            }
            m_buffer.append(bytes + pos, end - pos);
            pos = end;
            if (!found) return true;
            if (!OpenMessage()) {
                Reset();
                return false;
            }
        }
        std::string& body = m_message->GetBodyBuffer();
        size_t take = m_message->GetContentLength() - body.size();
        if (take > length - pos) take = length - pos;
        body.append(bytes + pos, take);
        pos += take;
        if (body.size() < m_message->GetContentLength()) return true;

        bool destroyed = false;
        bool ok = CompleteMessage(destroyed);
        if (destroyed) {
            if (consumed) *consumed = pos;
            return ok;
        }
        if (!ok) {
            Reset();
            return false;
        }
    }
}

bool CHttpParser::OpenMessage() {
    std::unique_ptr<CHttpMessage> message(new CHttpMessage());
    if (!ParseHeaderBlock(*message)) return false;
    m_buffer.clear();
    std::memset(m_tail, 0, sizeof(m_tail));
    // The length has been checked against the body limit, so this cannot be a huge allocation.
    message->GetBodyBuffer().reserve(message->GetContentLength());
    m_message = std::move(message);
    return true;
}

bool CHttpParser::CompleteMessage(bool& destroyed) {
    std::unique_ptr<CHttpMessage> message = std::move(m_message);
    // A start line that began with a blank has no first part: not a message we can use, and
    // the bytes after it cannot be trusted to start a new one either.
    if (message->GetStartLinePart(0).empty()) return false;
    if (!m_callback) return true;
    bool* outer = m_destroyed;
    bool flag = false;
    m_destroyed = &flag;
    bool ok = m_callback(m_userData, message.get());
    if (flag) {
        // The parser is gone: touch no member.
        if (outer) *outer = true;
        destroyed = true;
        return ok;
    }
    m_destroyed = outer;
    return ok;
}

bool CHttpParser::ParseHeaderBlock(CHttpMessage& message) const {
    // Logical lines end at a line feed not followed by a blank or tab; such a folded
    // continuation joins its line with one space.
    std::vector<std::string> lines;
    std::string cur;
    const size_t n = m_buffer.size();
    for (size_t i = 0; i < n; ++i) {
        char c = m_buffer[i];
        if (c != '\n') {
            cur += c;
            continue;
        }
        if (!cur.empty() && cur.back() == '\r') cur.pop_back();
        if (i + 1 < n && (m_buffer[i + 1] == ' ' || m_buffer[i + 1] == '\t')) {
            while (i + 1 < n && (m_buffer[i + 1] == ' ' || m_buffer[i + 1] == '\t')) ++i;
            cur += ' ';
            continue;
        }
        if (!cur.empty()) lines.push_back(cur);
        cur.clear();
    }
    if (!cur.empty()) lines.push_back(cur);
    if (lines.empty()) return false;

    const std::string& start = lines[0];
    size_t sp = start.find(' ');
    if (sp == std::string::npos) return false;
    message.SetStartLinePart(0, start.substr(0, sp));
    std::string rest = start.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    if (sp2 == std::string::npos) {
        message.SetStartLinePart(1, TrimSpaces(rest));
    } else {
        message.SetStartLinePart(1, TrimSpaces(rest.substr(0, sp2)));
        message.SetStartLinePart(2, TrimSpaces(rest.substr(sp2 + 1)));
    }

    static const std::string kLength = "content-length";
    for (size_t l = 1; l < lines.size(); ++l) {
        const std::string& line = lines[l];
        size_t colon = line.find(':');
        std::string name = TrimSpaces(colon == std::string::npos ? line : line.substr(0, colon));
        std::string value = colon == std::string::npos ? std::string() : TrimSpaces(line.substr(colon + 1));
        if (name.empty()) return false;
        // Two different lengths leave the body's end undefined.
        if (name.size() == kLength.size() && strncasecmp(name.c_str(), kLength.c_str(), kLength.size()) == 0 &&
            message.HasHeader(kLength) && message.GetHeader(kLength) != value)
            return false;
        message.SetHeader(name, value);
    }
    size_t contentLength = 0;
    if (message.HasHeader(kLength) && !ParseLength(message.GetHeader(kLength), m_bodyLimit, contentLength))
        return false;
    message.SetContentLength(contentLength);
    return true;
}
