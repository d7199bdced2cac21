/*
 * Runs a WebSocket client over CTCPClient, which reports to this object. StartConnect opens the
 * TCP connection and arms a handshake timer, OnConnected sends the upgrade request with a fresh
 * random key, and OnData feeds the reply to a CHttpParser until CheckHandshake accepts a 101
 * response. After the upgrade, received bytes go to CWebSocketCodec, and HandleFrames turns its
 * events into owner callbacks, pong replies, the closing handshake or a protocol failure. Outgoing
 * frames are built in m_frameBuffer with a random mask and passed to SendAll. m_upgraded separates
 * the two phases and decides which end callback the owner gets; any owner call may destroy or
 * reconnect the client, so m_alive and m_upgraded are checked after each one.
 */
#include "net/CWebSocketClient.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "crypto/CSHA1.h"
#include "http/CHttpMessage.h"
#include "http/CHttpParser.h"
#include "http/UrlHelpers.h"
#include "log/CLogger.h"
#include "platform/net/PlatformSocket.h"
#include "platform/system/PlatformRandom.h"
#include "time/Clock.h"
#include "util/Base64.h"

// Hashed after the client's key to derive the accept value the server must return.
const char* const CWebSocketClient::kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

namespace {
// Gives the logger's message object for one line at `level`; callers check g_pLogger first.
CLogMessage Log(int level) { return g_pLogger->Log(level); }
}  // namespace

CWebSocketClient::CWebSocketClient(CEventLoop& loop, IWebSocketCallback* owner)
    : m_owner(owner), m_tcp(loop, this), m_handshakeTimer(loop, [this] { CheckHandshakeTimeout(); }) {}

CWebSocketClient::~CWebSocketClient() {
    // Cleared first, so any callback path still reached during member destruction finds no owner.
    m_owner = nullptr;
    // m_tcp's destructor closes the socket without calling back.
}

// The expected Sec-WebSocket-Accept: base64 of the SHA-1 of key plus GUID, so 20 digest bytes
// become 28 characters.
std::string CWebSocketClient::AcceptValue(const std::string& key) {
    CSHA1 sha;
    sha.Init();
    sha.Update(key.data(), key.size());
    sha.Update(kAcceptGuid, std::strlen(kAcceptGuid));
    CSHA1::Digest digest = sha.Final();
    return Base64Encode(digest.data(), digest.size());
}

bool CWebSocketClient::Connect(const char* host, int port) {
    std::weak_ptr<char> alive(m_alive);
    // EndPrevious may call the owner, which can destroy this client; false then stops before any
    // member is touched.
    if (!EndPrevious(alive)) return false;
    m_host = host != nullptr && *host != 0 ? host : "127.0.0.1";
    m_port = port;
    m_path = "/";
    return StartConnect();
}

bool CWebSocketClient::FirstPlainConnectTo(const std::string& url) {
    // Reconnects come every few seconds to the same URL: it is said once, and again when the
    // server names another.
    static std::mutex lock;
    static std::string warned;
    std::lock_guard<std::mutex> guard(lock);
    if (url == warned) return false;
    warned = url;
    return true;
}

bool CWebSocketClient::ConnectUrl(const std::string& url) {
    std::weak_ptr<char> alive(m_alive);
    if (!EndPrevious(alive)) return false;
    std::string scheme, host, path;
    int port = 0;
    if (!SplitURL(url, scheme, host, port, path)) {
        m_lastError = "Websocket: cannot parse the URL " + url;
        if (g_pLogger) Log(LL_ERROR) << m_lastError;
        return false;
    }
    // The scheme is compared without regard to case, so "WSS" and "Http" are accepted.
    const bool secure = strcasecmp(scheme.c_str(), "wss") == 0 || strcasecmp(scheme.c_str(), "https") == 0;
    const bool plain = strcasecmp(scheme.c_str(), "ws") == 0 || strcasecmp(scheme.c_str(), "http") == 0;
    if (!secure && !plain) {
        m_lastError = "Websocket: unsupported URL scheme \"" + scheme + "\" in " + url;
        if (g_pLogger) Log(LL_ERROR) << m_lastError;
        return false;
    }
    // A port of 0 after splitting is taken from the scheme: 443 for wss or https, 80 for ws or
    // http.
    if (port == 0) port = secure ? 443 : 80;
    if (secure && g_pLogger && FirstPlainConnectTo(url)) {
        // The live-stream peer speaks plain websocket even behind a "wss" URL; what the
        // connection carries, the login token included, is not encrypted.
        Log(LL_WARNING) << "Websocket: " << url << " is reached over plain TCP to port " << int32_t(port)
                        << ", without TLS";
    }
    m_host = host;
    m_port = port;
    // An empty path becomes "/" so the request line stays valid.
    m_path = path.empty() ? "/" : path;
    return StartConnect();
}

bool CWebSocketClient::EndPrevious(const std::weak_ptr<char>& alive) {
    // The previous connection says goodbye if it can, then ends now, reported as what it was.
    Disconnect(false);
    // Both steps may end in an owner callback, so liveness is checked after each one.
    if (alive.expired()) return false;
    m_tcp.Close(true);
    return !alive.expired();
}

bool CWebSocketClient::StartConnect() {
    // Resets per-connection state, so a reconnect starts with a new codec and parser, no
    // outstanding ping and no half-sent fragmented message.
    m_codec.Reset();
    m_pingOutstanding = false;
    m_closeSent = false;
    m_sendingFragmented = false;
    m_upgraded = false;
    m_tcpConnected = false;
    m_lastError.clear();
    // The new parser is bounded by the body and header limits and passes the parsed reply to
    // OnResponse.
    m_parser.reset(new CHttpParser(kResponseBodyLimit, kResponseHeaderLimit, &CWebSocketClient::OnResponse, this));
    // The handshake time-out counts from here, so a lookup and the TCP connect both fall inside
    // it.
    m_connectStartMs = MonotonicMsLocked();
    m_handshakeTimer.Cancel();
    // A false from CTCPClient comes with no owner callback, so the error is logged and the parser
    // dropped here.
    if (!m_tcp.Connect(m_host.c_str(), m_port)) {
        m_lastError = m_tcp.GetLastErrorText();
        m_parser.reset();
        if (g_pLogger)
            Log(LL_ERROR) << "Websocket: connect to " << m_host << ":" << int32_t(m_port) << " failed: " << m_lastError;
        return false;
    }
    // One past the limit, as the limit itself still counts as in time.
    m_handshakeTimer.Schedule(kHandshakeTimeoutMs + 1);
    return true;
}

void CWebSocketClient::Disconnect(bool force) {
    // Dropping the parser first makes OnData ignore any further handshake bytes.
    m_parser.reset();
    // Before the upgrade, or when forced, the TCP connection closes at once; after it, a close
    // frame starts the closing handshake and the connection stays open for the server's reply.
    if (!m_upgraded || force) {
        m_tcp.Close(true);
        return;
    }
    if (!m_closeSent) SendClose(0, std::string());
}

void CWebSocketClient::CheckHandshakeTimeout() {
    // A name still being looked up counts: the time-out covers the whole way to the upgrade.
    if (m_upgraded || (m_tcp.GetSocket() < 0 && !m_tcp.IsResolving())) return;
    // Example with a limit of 10000 ms: after 4000 ms the timer is set again for 6001 ms, so it
    // fires just past the limit.
    int64_t elapsed = MonotonicMsLocked() - m_connectStartMs;
    if (elapsed <= kHandshakeTimeoutMs) {
        m_handshakeTimer.Schedule(kHandshakeTimeoutMs + 1 - elapsed);
        return;
    }
    m_handshakeTimer.Cancel();
    m_lastError = "Websocket: no upgrade from " + m_host + ":" + std::to_string(m_port) + " within " +
                  std::to_string(kHandshakeTimeoutMs) + " ms";
    if (g_pLogger) Log(LL_ERROR) << m_lastError << ", closing the connection";
    m_parser.reset();
    // This close ends in OnConnectFailed or OnDisconnected, which keep the text set here because
    // m_lastError is no longer empty.
    m_tcp.Close(true);
}

bool CWebSocketClient::SendFrame(int opcode, bool final, const void* payload, size_t length) {
    uint8_t mask[4];
    // A fresh 4-byte mask for every frame; without random bytes no frame is sent.
    if (!RandomBytes(mask, sizeof mask)) {
        m_lastError = "Websocket: no random bytes for the frame mask";
        if (g_pLogger) Log(LL_ERROR) << m_lastError;
        return false;
    }
    m_frameBuffer.clear();
    CWebSocketCodec::AppendFrame(m_frameBuffer, opcode, final, payload, length, mask);
    // False when the connection cannot take more output or a failure is already pending.
    return m_tcp.SendAll(m_frameBuffer.data(), m_frameBuffer.size());
}

bool CWebSocketClient::SendClose(int code, const std::string& reason) {
    if (m_closeSent) return true;
    // Set before the attempt, so even a failed send counts and no second close frame is tried.
    m_closeSent = true;
    uint8_t mask[4];
    if (!RandomBytes(mask, sizeof mask)) return false;
    m_frameBuffer.clear();
    CWebSocketCodec::AppendCloseFrame(m_frameBuffer, code, reason, mask);
    return m_tcp.SendAll(m_frameBuffer.data(), m_frameBuffer.size());
}

bool CWebSocketClient::Send(const void* data, size_t length, bool binary, bool final) {
    if (!m_upgraded || m_closeSent) return false;
    // A null pointer is accepted only with an empty payload.
    if (data == nullptr && length > 0) return false;
    // A message split over several calls: the first frame carries the text or binary opcode, later
    // ones the continuation opcode, until a call with final true; Send(a, false, false) then
    // Send(b, false, true) gives TEXT non-final, then CONTINUATION final.
    int opcode = m_sendingFragmented ? CWebSocketCodec::OP_CONTINUATION
                                     : (binary ? CWebSocketCodec::OP_BINARY : CWebSocketCodec::OP_TEXT);
    m_sendingFragmented = !final;
    return SendFrame(opcode, final, data, length);
}

size_t CWebSocketClient::SendBinary(const void* data, size_t length) {
    // All or nothing: length when the frame was sent or queued, 0 otherwise.
    return Send(data, length, true, true) ? length : 0;
}

bool CWebSocketClient::Ping() {
    if (!m_upgraded || m_closeSent) return false;
    // One ping at a time: a second call before its pong returns true without sending.
    if (m_pingOutstanding) return true;
    if (!RandomBytes(m_pingPayload, sizeof m_pingPayload)) return false;
    if (!SendFrame(CWebSocketCodec::OP_PING, true, m_pingPayload, sizeof m_pingPayload)) return false;
    m_pingOutstanding = true;
    // Taken after the send, so the round trip measured in HandleFrames runs from send to pong.
    m_pingSentMs = MonotonicMsLocked();
    return true;
}

bool CWebSocketClient::OnResponse(void* self, CHttpMessage* message) {
    // The static callback handed to CHttpParser with this object as context; CheckHandshake's
    // result is returned to the parser.
    return static_cast<CWebSocketClient*>(self)->CheckHandshake(*message);
}

bool CWebSocketClient::CheckHandshake(const CHttpMessage& message) {
    // Only status 101 accepts the upgrade; any other status fails, with the status and reason in
    // the text.
    if (message.GetStartLinePart(1) != "101") {
        m_lastError =
            "Websocket handshake failed: status " + message.GetStartLinePart(1) + " " + message.GetStartLinePart(2);
        return false;
    }
    std::string accept;
    // The header must decode to exactly 20 bytes, the size of a SHA-1 digest, before it is
    // compared.
    if (!Base64Decode(message.GetHeader("Sec-WebSocket-Accept"), accept) || accept.size() != 20) {
        m_lastError = "Websocket handshake failed: missing or malformed Sec-WebSocket-Accept";
        return false;
    }
    std::string expected;
    Base64Decode(AcceptValue(m_key), expected);
    // Compared with the value derived from the key this client sent in its request.
    if (accept != expected) {
        m_lastError = "Websocket handshake failed: wrong Sec-WebSocket-Accept";
        return false;
    }
    m_upgraded = true;
    m_handshakeTimer.Cancel();
    // The parser is done; dropping it here makes Feed stop at the end of the response, so
    // frames that came in the same read go to the codec.
    m_parser.reset();
    return true;
}

void CWebSocketClient::OnConnected() {
    m_tcpConnected = true;
    uint8_t keyBytes[16];
    // Runs when the TCP connect completes: each connection gets a new 16-byte key, which base64
    // turns into 24 characters.
    if (!RandomBytes(keyBytes, sizeof keyBytes)) {
        m_lastError = "Websocket: no random bytes for the handshake key";
        if (g_pLogger) Log(LL_ERROR) << m_lastError;
        m_tcp.Close(true);
        return;
    }
    m_key = Base64Encode(keyBytes, sizeof keyBytes);
    // A host containing ':' is an IPv6 literal and goes in brackets; the port is added unless it
    // is 80, so wss on 443 gives "host:443".
    std::string host = m_host.find(':') != std::string::npos ? "[" + m_host + "]" : m_host;
    if (m_port != 80) host += ":" + std::to_string(m_port);
    std::string request = "GET " + m_path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key: " + m_key +
                          "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // The reply is awaited in OnData while the handshake timer stays armed.
    m_tcp.SendAll(request.data(), request.size());
}

void CWebSocketClient::OnData(const char* buffer, size_t length) {
    std::weak_ptr<char> alive(m_alive);
    // Before the upgrade bytes go to the HTTP parser; after it, to the codec.
    if (m_upgraded) {
        HandleFrames(buffer, length, alive);
        return;
    }
    // No parser means the handshake failed or timed out; the bytes are dropped.
    if (!m_parser) return;
    size_t consumed = length;
    // Feed reports in `consumed` how far it read; CheckHandshake drops the parser, so after a 101
    // the rest of the buffer is left for frames.
    bool ok = m_parser->Feed(buffer, length, &consumed);
    if (m_upgraded) {
        if (g_pLogger) Log(LL_INFO) << "Websocket: connected to " << m_host << ":" << int32_t(m_port) << m_path;
        if (m_owner) m_owner->OnConnected();
        // The owner may close or destroy the client inside OnConnected.
        if (alive.expired() || !m_upgraded) return;
        // Example: a 200-byte read that holds a 129-byte response leaves 71 bytes of frames for
        // the codec.
        if (consumed < length) HandleFrames(buffer + consumed, length - consumed, alive);
        return;
    }
    // Success without an upgrade means the response is still incomplete; more bytes are awaited.
    if (ok) return;
    // A rejected response already has a specific text from CheckHandshake; a parser failure gets
    // this general one.
    if (m_lastError.empty())
        m_lastError = "Websocket handshake failed: the response is not valid HTTP or exceeds the size limits";
    if (g_pLogger) Log(LL_ERROR) << m_lastError << " (" << m_host << ":" << int32_t(m_port) << "), closing";
    m_parser.reset();
    m_tcp.Close(true);
}

void CWebSocketClient::FailConnection(int code, const std::string& text) {
    // Code 0 closes with no close frame; a non-zero code sends a close frame with the reason
    // first, then closes TCP at once.
    m_lastError = text;
    // Only the texts starting with "Websocket: " are printed as well.
    if (text.rfind("Websocket: ", 0) == 0) {
        // The limit messages have always gone to standard output; a service has none that
        // anyone reads, so they go to the log as well.
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
    if (g_pLogger) {
        if (code != 0)
            Log(LL_ERROR) << "Websocket protocol error from " << m_host << ":" << int32_t(m_port) << ": " << text
                          << "; closing with " << int32_t(code);
        else
            Log(LL_ERROR) << "Websocket protocol error from " << m_host << ":" << int32_t(m_port) << ": " << text
                          << "; closing the connection";
    }
    if (code != 0) SendClose(code, text);
    m_tcp.Close(true);
}

void CWebSocketClient::HandleFrames(const char* data, size_t length, const std::weak_ptr<char>& alive) {
    // Events are handled in order until the codec has none left, the connection ends or the client
    // is destroyed.
    m_codec.SetInput(data, length);
    CWebSocketCodec::SEvent ev;
    while (m_codec.Next(ev)) {
        switch (ev.type) {
            case CWebSocketCodec::EEvent::TEXT:
                if (m_owner) m_owner->OnTextMessage(ev.data, ev.length);
                break;
            case CWebSocketCodec::EEvent::BINARY:
                if (m_owner) m_owner->OnBinaryMessage(ev.data, ev.length);
                break;
            case CWebSocketCodec::EEvent::PING: {
                // Keep the payload: the owner's callback may send, which reuses buffers.
                char payload[CWebSocketCodec::kMaxControlPayload];
                size_t n = ev.length;
                std::memcpy(payload, ev.data, n);
                if (m_owner) m_owner->OnPing();
                // A pong goes out only while still upgraded and before a close frame has been
                // sent.
                if (alive.expired() || !m_upgraded) return;
                if (!m_closeSent) SendFrame(CWebSocketCodec::OP_PONG, true, payload, n);
                break;
            }
            case CWebSocketCodec::EEvent::PONG:
                if (!m_pingOutstanding) {
                    // A pong nobody asked for is allowed as a one-way heartbeat.
                    if (g_pLogger) Log(LL_DEBUG) << "Websocket: unsolicited pong ignored";
                } else {
                    // Counts as the answer only when it echoes the 4-byte payload of the
                    // outstanding ping; either way no ping is outstanding afterwards, so Ping may
                    // send again.
                    bool match = ev.length == 4 && std::memcmp(ev.data, m_pingPayload, 4) == 0;
                    m_pingOutstanding = false;
                    if (match) {
                        // The round trip in milliseconds since the ping was sent.
                        if (m_owner) m_owner->OnPong(MonotonicMsLocked() - m_pingSentMs);
                    } else if (g_pLogger) {
                        Log(LL_DEBUG) << "Websocket: pong does not match the ping sent";
                    }
                }
                break;
            case CWebSocketCodec::EEvent::CLOSE: {
                if (g_pLogger)
                    Log(LL_INFO) << "Websocket: " << m_host << ":" << int32_t(m_port) << " closes the connection, code "
                                 << int32_t(ev.code) << (ev.text.empty() ? "" : " ") << ev.text;
                // 1005, 1006 and 1015 only describe a connection locally; they never go on the wire.
                int code = ev.code;
                // The peer's code is echoed, e.g. a close with 1001 is answered with 1001 and one
                // with 1006 with 1000.
                if (code == 1005 || code == 1006 || code == 1015) code = 1000;
                SendClose(code, ev.text);
                // A soft close: the send side shuts once the close frame drains, and
                // OnDisconnected comes when the server closes its side.
                m_tcp.Close(false);
                return;
            }
            case CWebSocketCodec::EEvent::FAIL:
                // The codec's code decides whether a close frame goes out before the connection is
                // closed.
                FailConnection(ev.code, ev.text);
                return;
        }
        // Stops when an owner callback destroyed the client or ended the connection.
        if (alive.expired() || !m_upgraded) return;
    }
}

void CWebSocketClient::OnDisconnected() {
    // The TCP connection ended after its connect completed: an upgraded session reports
    // OnDisconnected, one that never upgraded reports OnError.
    m_tcpConnected = false;
    m_parser.reset();
    m_pingOutstanding = false;
    if (m_upgraded) {
        m_upgraded = false;
        if (g_pLogger) Log(LL_INFO) << "Websocket: disconnected from " << m_host << ":" << int32_t(m_port);
        if (m_owner) m_owner->OnDisconnected();
        return;
    }
    // A failure this client found itself has been logged already.
    if (m_lastError.empty()) {
        m_lastError =
            "Websocket handshake failed: the connection closed before the upgrade (" + m_tcp.GetLastErrorText() + ")";
        if (g_pLogger) Log(LL_ERROR) << m_lastError;
    }
    if (m_owner) m_owner->OnError();
}

void CWebSocketClient::OnConnectFailed() {
    // The connect never completed, through a failed lookup, a refused connect or a close during
    // it; the TCP text explains it unless this client set its own.
    m_tcpConnected = false;
    m_parser.reset();
    if (m_lastError.empty()) {
        m_lastError = m_tcp.GetLastErrorText();
        if (m_lastError.empty()) m_lastError = "closed while connecting";
        if (g_pLogger)
            Log(LL_ERROR) << "Websocket: connect to " << m_host << ":" << int32_t(m_port) << " failed: " << m_lastError;
    }
    if (m_owner) m_owner->OnError();
}

void CWebSocketClient::OnError() {
    // TCP failure after the connect: before the upgrade the owner gets one OnError; after it,
    // OnIOError and then OnDisconnected, the second only if the client survives the first.
    std::weak_ptr<char> alive(m_alive);
    m_tcpConnected = false;
    m_parser.reset();
    m_pingOutstanding = false;
    // The TCP text replaces any earlier one, since it names the failure that ended the connection.
    m_lastError = m_tcp.GetLastErrorText();
    if (!m_upgraded) {
        if (g_pLogger) Log(LL_ERROR) << "Websocket handshake failed: " << m_lastError;
        if (m_owner) m_owner->OnError();
        return;
    }
    m_upgraded = false;
    if (g_pLogger)
        Log(LL_ERROR) << "Websocket I/O error on " << m_host << ":" << int32_t(m_port) << ": " << m_lastError
                      << "; connection closed";
    if (m_owner) m_owner->OnIOError();
    if (alive.expired()) return;
    if (m_owner) m_owner->OnDisconnected();
}
