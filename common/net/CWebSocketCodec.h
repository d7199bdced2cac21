#pragma once
// The frame layer of a websocket client (RFC 6455): decodes the bytes a server sends into
// messages and control frames, one event at a time, and builds the frames the client sends.
// It keeps no callbacks: the caller pulls events with Next and acts on each, so an owner that
// destroys the connection while handling an event simply stops pulling.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class CWebSocketCodec {
public:
    static constexpr size_t kMaxFramePayload = 524288;
    static constexpr size_t kMaxMessage = 1048576;
    static constexpr int kMaxFrames = 64;
    static constexpr size_t kMaxControlPayload = 125;

    enum EOpcode { OP_CONTINUATION = 0, OP_TEXT = 1, OP_BINARY = 2, OP_CLOSE = 8, OP_PING = 9, OP_PONG = 10 };
    enum class EEvent { TEXT, BINARY, PING, PONG, CLOSE, FAIL };

    struct SEvent {
        EEvent type = EEvent::FAIL;
        // The payload: a whole text message (with a NUL behind it), one binary frame, or the
        // payload of a ping or pong. Valid until the next call of Next or SetInput.
        const char* data = nullptr;
        size_t length = 0;
        // CLOSE: the code received (1000 when none). FAIL: 1002 when a close frame with that code
        // should be sent before the connection is dropped, 0 when it is dropped at once.
        int code = 0;
        // CLOSE: the reason received. FAIL: what was wrong.
        std::string text;
    };

    CWebSocketCodec();
    ~CWebSocketCodec();
    CWebSocketCodec(const CWebSocketCodec&) = delete;
    CWebSocketCodec& operator=(const CWebSocketCodec&) = delete;

    // Forgets any partial frame and message (a new connection).
    void Reset();
    // The bytes Next takes from; they must stay valid while Next is being called for them.
    void SetInput(const char* data, size_t length);
    // The next event the input completes; false when more bytes are needed. After a FAIL or a
    // CLOSE event the codec takes no more input until Reset.
    bool Next(SEvent& event);
    bool IsStopped() const { return m_stopped; }
    // True while frames of an unfinished message are held.
    bool InMessage() const { return m_messageOpcode != 0; }

    // Appends one frame to `out`. With `mask` (4 bytes) the payload is masked with it, as a
    // client must; without, it goes as it is.
    static void AppendFrame(std::string& out, int opcode, bool final, const void* payload, size_t length,
                            const uint8_t* mask);
    // A close frame: the 16-bit code and at most 123 bytes of reason; code 0 means no payload.
    static void AppendCloseFrame(std::string& out, int code, const std::string& reason, const uint8_t* mask);
    // Copies `n` bytes, XOR-ing byte i with mask[(offset + i) % 4] (a plain copy without a mask).
    static void MaskCopy(char* dst, const char* src, size_t n, const uint8_t* mask, size_t offset);

private:
    bool Fail(SEvent& event, int code, const std::string& text);
    bool LimitExceeded(SEvent& event, const char* text);
    // Checks a complete frame header and prepares the payload's destination; false on FAIL.
    bool StartPayload(SEvent& event);
    bool FinishFrame(SEvent& event);
    static void Grow(std::unique_ptr<char[]>& buffer, size_t& capacity, size_t used, size_t needed);

    const char* m_input = nullptr;
    size_t m_inputLength = 0;
    size_t m_inputPos = 0;

    // The frame being read.
    uint8_t m_header[14];
    size_t m_headerHave = 0;
    size_t m_headerNeed = 2;
    bool m_inPayload = false;
    bool m_final = false;
    int m_opcode = 0;
    bool m_masked = false;
    uint8_t m_mask[4] = {0, 0, 0, 0};
    uint64_t m_payloadLength = 0;
    uint64_t m_payloadDone = 0;
    char* m_target = nullptr;        // where the payload goes (null: straight from the input)
    const char* m_direct = nullptr;  // an unmasked frame wholly inside the input

    // The message being received: opcode of its first frame (0: none), frames and bytes so far.
    int m_messageOpcode = 0;
    int m_messageFrames = 0;
    size_t m_messageBytes = 0;
    std::unique_ptr<char[]> m_text;  // joined text payloads (+ NUL)
    size_t m_textCapacity = 0;
    size_t m_textLength = 0;
    bool m_textDelivered = false;
    std::unique_ptr<char[]> m_frame;  // one binary frame's payload
    size_t m_frameCapacity = 0;
    char m_control[kMaxControlPayload + 1];
    bool m_stopped = false;
};
