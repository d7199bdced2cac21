#pragma once
// One parsed HTTP message: start line, headers and body.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class CHttpMessage {
public:
    typedef std::pair<std::string, std::string> THeader;

    // Part 0..2 of the start line; for a response: version, status code, reason.
    const std::string& GetStartLinePart(int index) const;
    void SetStartLinePart(int index, const std::string& text);

    // The value of the header whose name matches without regard to case; "" when absent.
    std::string GetHeader(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
    // A header already present under the same name (any case) gets the new value.
    void SetHeader(const std::string& name, const std::string& value);
    const std::vector<THeader>& GetHeaders() const { return m_headers; }

    size_t GetContentLength() const { return m_contentLength; }
    void SetContentLength(size_t length) { m_contentLength = length; }
    const std::string& GetBody() const { return m_body; }
    std::string& GetBodyBuffer() { return m_body; }

private:
    std::string m_startLine[3];
    std::vector<THeader> m_headers;
    // Lower-cased name -> position in m_headers, so a block of many headers stays linear.
    std::unordered_map<std::string, size_t> m_index;
    std::string m_body;
    size_t m_contentLength = 0;
};
