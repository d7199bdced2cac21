#pragma once
// Incremental HTTP message parser: cuts a byte stream, fed in pieces of any size,
// into complete messages and hands each one to a callback.
#include <cstddef>
#include <memory>
#include <string>

#include "http/CHttpMessage.h"

// Called with every complete message; the parser frees the message afterwards.
// Returning false makes Feed fail. The callback may destroy the parser.
typedef bool (*HttpMessageCallback)(void* userData, CHttpMessage* message);

class CHttpParser {
public:
    CHttpParser(size_t bodyLimit, size_t headerLimit, HttpMessageCallback callback, void* userData);
    ~CHttpParser();
    CHttpParser(const CHttpParser&) = delete;
    CHttpParser& operator=(const CHttpParser&) = delete;

    // Parses as many complete messages as the bytes allow. False on an overrun, a malformed
    // header block or a callback refusal; the parser then holds no partial message.
    // `consumed`, when given, receives how many of these bytes the parser took: all of them,
    // except when the callback destroyed the parser, where it stops at the end of that message
    // (so a caller that switches protocols after a response keeps the bytes that follow it).
    bool Feed(const void* data, size_t length, size_t* consumed = nullptr);

private:
    bool OpenMessage();
    bool ParseHeaderBlock(CHttpMessage& message) const;
    bool CompleteMessage(bool& destroyed);
    void Reset();

    size_t m_bodyLimit;
    size_t m_headerLimit;
    HttpMessageCallback m_callback;
    void* m_userData;
    std::string m_buffer;                     // the header block being collected
    char m_tail[3] = {0, 0, 0};               // the last three collected bytes, newest last
    std::unique_ptr<CHttpMessage> m_message;  // null while the header block is incomplete
    bool* m_destroyed = nullptr;
};
