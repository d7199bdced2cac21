/*
 * Turns the bytes a server sends into events and builds outgoing frames. Next reads a header byte
 * by byte into m_header. StartPayload checks the header and picks where the payload goes: the
 * control buffer, the joined text buffer, the frame buffer, or a pointer straight into the input.
 * Next then copies and unmasks as much payload as the input holds, and FinishFrame turns the
 * finished frame into an event. All of this state lives in the members, so one frame may span any
 * number of SetInput calls. Encoding is static and keeps no state.
 */
#include "net/CWebSocketCodec.h"

#include <cstring>

CWebSocketCodec::CWebSocketCodec() {
    std::memset(m_header, 0, sizeof m_header);
    m_control[0] = 0;
}

CWebSocketCodec::~CWebSocketCodec() = default;

void CWebSocketCodec::Reset() {
    m_input = nullptr;
    m_inputLength = m_inputPos = 0;
    m_headerHave = 0;
    // Two bytes is the smallest header; Next widens the count once it has seen the second byte.
    m_headerNeed = 2;
    m_inPayload = false;
    m_messageOpcode = 0;
    m_messageFrames = 0;
    m_messageBytes = 0;
    m_textLength = 0;
    m_textDelivered = false;
    m_stopped = false;
    // The buffers stay: an owner that reconnects from inside OnTextMessage still holds the
    // text it was given, and they never grow beyond the message limit.
}

void CWebSocketCodec::SetInput(const char* data, size_t length) {
    m_input = data;
    m_inputLength = length;
    m_inputPos = 0;
}

// Unmasks eight bytes at a time by XOR with a 64-bit pattern.
void CWebSocketCodec::MaskCopy(char* dst, const char* src, size_t n, const uint8_t* mask, size_t offset) {
    if (mask == nullptr) {
        std::memcpy(dst, src, n);
        return;
    }
    uint8_t rotated[8];
    // Because 8 is a multiple of 4, this pattern fits every 8-byte block. For offset 5 it starts
    // mask[1], mask[2], mask[3], mask[0]. The tail loop reuses it through i & 7.
    for (int i = 0; i < 8; ++i) rotated[i] = mask[(offset + i) & 3];
    uint64_t pattern;
    std::memcpy(&pattern, rotated, 8);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, src + i, 8);
        v ^= pattern;
        std::memcpy(dst + i, &v, 8);
    }
    for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ rotated[i & 7]);
}

// Grows to at least 4096 bytes, then doubles. With capacity 0 and needed 10000 the steps are 4096,
// 8192 and 16384. Only the first `used` bytes are carried over.
void CWebSocketCodec::Grow(std::unique_ptr<char[]>& buffer, size_t& capacity, size_t used, size_t needed) {
    if (needed <= capacity) return;
    size_t cap = capacity < 4096 ? 4096 : capacity;
    while (cap < needed) cap *= 2;
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (used > 0) std::memcpy(bigger.get(), buffer.get(), used);
    buffer = std::move(bigger);
    capacity = cap;
}

bool CWebSocketCodec::Fail(SEvent& event, int code, const std::string& text) {
    // Stopping makes Next's loop exit. Returning true lets the caller return this event at once.
    m_stopped = true;
    event = SEvent();
    event.type = EEvent::FAIL;
    event.code = code;
    event.text = text;
    return true;
}

bool CWebSocketCodec::LimitExceeded(SEvent& event, const char* text) { return Fail(event, 0, text); }

bool CWebSocketCodec::StartPayload(SEvent& event) {
    const uint8_t b0 = m_header[0];
    const uint8_t b1 = m_header[1];
    m_final = (b0 & 0x80) != 0;
    m_opcode = b0 & 0x0F;
    m_masked = (b1 & 0x80) != 0;
    uint64_t length = b1 & 0x7F;
    size_t pos = 2;
    if (length == 126) {
        length = (uint64_t(m_header[2]) << 8) | m_header[3];
        pos = 4;
    } else if (length == 127) {
        uint64_t high = 0;
        for (int i = 0; i < 4; ++i) high = (high << 8) | m_header[2 + i];
        // A length must fit in 32 bits, so a non-zero high half fails before the reserved-bit and
        // opcode checks run.
        if (high != 0) return Fail(event, 0, "frame length with the upper 32 bits set");
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | m_header[2 + i];
        pos = 10;
    }
    // The mask key follows the extended length; pos is 2, 4 or 10.
    if (m_masked) std::memcpy(m_mask, m_header + pos, 4);

    if (b0 & 0x70) return Fail(event, 0, "reserved bits set in a frame header");
    // Close, ping and pong are the opcodes with bit 0x08 set. Only they go to m_control, even in
    // the middle of a fragmented message.
    const bool control = (m_opcode & 0x08) != 0;
    if (control) {
        if (m_opcode != OP_CLOSE && m_opcode != OP_PING && m_opcode != OP_PONG)
            return Fail(event, 0, "invalid opcode " + std::to_string(m_opcode));
        if (!m_final) return Fail(event, 1002, "Protocol error: control frame is fragmented");
        if (length > kMaxControlPayload) return Fail(event, 1002, "Protocol error: control frame is too long");
    } else {
        if (m_opcode != OP_CONTINUATION && m_opcode != OP_TEXT && m_opcode != OP_BINARY)
            return Fail(event, 0, "invalid opcode " + std::to_string(m_opcode));
        if (length > kMaxFramePayload)
            return Fail(event, 0, "frame payload of " + std::to_string(length) + " bytes exceeds the maximum");
        // An m_messageOpcode of 0 means no message is open, so this frame must start one.
        if (m_messageOpcode == 0) {
            if (m_opcode == OP_CONTINUATION) return Fail(event, 0, "continuation frame without a message");
            m_messageOpcode = m_opcode;
            m_messageFrames = 0;
            m_messageBytes = 0;
            m_textLength = 0;
        } else if (m_opcode != OP_CONTINUATION && m_opcode != m_messageOpcode) {
            return Fail(event, 0, "data frame of another type inside a fragmented message");
        }
        // The count includes the first frame, so the 65th frame of a message fails. The byte sum
        // cannot overflow, because each frame is at most kMaxFramePayload.
        if (++m_messageFrames > kMaxFrames)
            return LimitExceeded(event, "Websocket: number of frames in a message exceeded the maximum");
        if (m_messageBytes + length > kMaxMessage)
            return LimitExceeded(event, "Websocket: a message size exceeded the maximum");
        m_messageBytes += length;
    }

    m_payloadLength = length;
    m_payloadDone = 0;
    m_direct = nullptr;
    if (control) {
        m_target = m_control;
    } else if (m_messageOpcode == OP_TEXT) {
        // Text frames join onto what the message holds so far. The +1 leaves room for the NUL that
        // FinishFrame adds.
        Grow(m_text, m_textCapacity, m_textLength, m_textLength + length + 1);
        m_target = m_text.get() + m_textLength;
    } else if (!m_masked && m_inputLength - m_inputPos >= length) {
        // The whole frame is in the input and needs no unmasking: hand it on where it is.
        m_target = nullptr;
        m_direct = m_input + m_inputPos;
    } else {
        // A used count of 0 drops the previous frame. The +1 is room for the NUL.
        Grow(m_frame, m_frameCapacity, 0, length + 1);
        m_target = m_frame.get();
    }
    m_inPayload = true;
    return false;
}

bool CWebSocketCodec::FinishFrame(SEvent& event) {
    m_inPayload = false;
    // Resets the header state so the next byte starts a new frame.
    m_headerHave = 0;
    m_headerNeed = 2;
    const size_t length = static_cast<size_t>(m_payloadLength);
    event = SEvent();
    switch (m_opcode) {
        case OP_PING:
        case OP_PONG:
            // m_control has one spare byte, so a 125-byte payload still fits with its NUL.
            m_control[length] = 0;
            event.type = m_opcode == OP_PING ? EEvent::PING : EEvent::PONG;
            event.data = m_control;
            event.length = length;
            return true;
        case OP_CLOSE: {
            event.type = EEvent::CLOSE;
            event.code = 1000;
            // A close payload of one byte or none reports 1000 with no reason. A code of 0 also
            // becomes 1000.
            if (length >= 2) {
                int code = (static_cast<uint8_t>(m_control[0]) << 8) | static_cast<uint8_t>(m_control[1]);
                if (code != 0) event.code = code;
                event.text.assign(m_control + 2, length - 2 > 123 ? 123 : length - 2);
            }
            m_stopped = true;
            return true;
        }
        default:
            break;
    }
    if (m_messageOpcode == OP_TEXT) {
        m_textLength += length;
        // A non-final text piece gives no event; Next keeps reading.
        if (!m_final) return false;
        m_text[m_textLength] = 0;
        event.type = EEvent::TEXT;
        event.data = m_text.get();
        event.length = m_textLength;
        // The text stays readable until the next Next call clears m_textLength.
        m_textDelivered = true;
        m_messageOpcode = 0;
        return true;
    }
    if (length == 0 && m_opcode == OP_CONTINUATION) {
        // An empty continuation only marks where the message ends (a sender that streams a
        // message does not know which piece is the last); there is no frame to hand on.
        if (m_final) m_messageOpcode = 0;
        return false;
    }
    event.type = EEvent::BINARY;
    if (m_direct != nullptr) {
        // A direct frame points into the caller's input and has no NUL behind it.
        event.data = m_direct;
    } else {
        m_frame[length] = 0;
        event.data = m_frame.get();
    }
    event.length = length;
    // Each binary frame is handed on by itself. Only the final one closes the message.
    if (m_final) m_messageOpcode = 0;
    return true;
}

bool CWebSocketCodec::Next(SEvent& event) {
    // The text delivered last time is let go only now, so its pointer stayed valid until this
    // call.
    if (m_textDelivered) {
        m_textDelivered = false;
        m_textLength = 0;
    }
    while (!m_stopped) {
        if (!m_inPayload) {
            while (m_headerHave < m_headerNeed) {
                if (m_inputPos >= m_inputLength) return false;
                m_header[m_headerHave++] = static_cast<uint8_t>(m_input[m_inputPos++]);
                if (m_headerHave == 2) {
                    const uint8_t len7 = m_header[1] & 0x7F;
                    // Example: 0x81 0xFE means a 16-bit length and a mask, so 2 + 2 + 4 = 8 header
                    // bytes.
                    m_headerNeed = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((m_header[1] & 0x80) ? 4 : 0);
                }
            }
            if (StartPayload(event)) return true;
        }
        if (m_direct != nullptr) {
            // StartPayload chose direct only when the whole payload was already in the input, so
            // it is skipped in one step.
            m_inputPos += static_cast<size_t>(m_payloadLength);
            m_payloadDone = m_payloadLength;
        } else {
            size_t want = static_cast<size_t>(m_payloadLength - m_payloadDone);
            size_t have = m_inputLength - m_inputPos;
            size_t take = want < have ? want : have;
            if (take > 0) {
                // m_payloadDone is passed as the offset, so the mask stays in phase when a payload
                // arrives in pieces.
                MaskCopy(m_target + m_payloadDone, m_input + m_inputPos, take, m_masked ? m_mask : nullptr,
                         static_cast<size_t>(m_payloadDone));
                m_inputPos += take;
                m_payloadDone += take;
            }
            if (m_payloadDone < m_payloadLength) return false;
        }
        // When FinishFrame returns false (a text piece or an empty continuation), the loop goes on
        // to the next header.
        if (FinishFrame(event)) return true;
    }
    return false;
}

void CWebSocketCodec::AppendFrame(std::string& out, int opcode, bool final, const void* payload, size_t length,
                                  const uint8_t* mask) {
    // 14 bytes is the largest header: 2, plus an 8-byte length, plus a 4-byte mask.
    uint8_t header[14];
    size_t n = 0;
    header[n++] = static_cast<uint8_t>((final ? 0x80 : 0) | (opcode & 0x0F));
    const uint8_t maskBit = mask != nullptr ? 0x80 : 0;
    if (length <= 125) {
        header[n++] = static_cast<uint8_t>(maskBit | length);
    } else if (length <= 0xFFFF) {
        header[n++] = static_cast<uint8_t>(maskBit | 126);
        header[n++] = static_cast<uint8_t>(length >> 8);
        header[n++] = static_cast<uint8_t>(length);
    } else {
        header[n++] = static_cast<uint8_t>(maskBit | 127);
        for (int i = 7; i >= 0; --i) header[n++] = static_cast<uint8_t>(uint64_t(length) >> (8 * i));
    }
    if (mask != nullptr) {
        std::memcpy(header + n, mask, 4);
        n += 4;
    }
    const size_t start = out.size();
    out.resize(start + n + length);
    std::memcpy(&out[start], header, n);
    // The payload is masked from offset 0, starting at the first payload byte.
    if (length > 0) MaskCopy(&out[start + n], static_cast<const char*>(payload), length, mask, 0);
}

void CWebSocketCodec::AppendCloseFrame(std::string& out, int code, const std::string& reason, const uint8_t* mask) {
    if (code == 0) {
        AppendFrame(out, OP_CLOSE, true, nullptr, 0, mask);
        return;
    }
    std::string payload;
    // The code is written big-endian. The reason is cut to 123 bytes so the payload stays within
    // the 125-byte control limit.
    payload += static_cast<char>((code >> 8) & 0xFF);
    payload += static_cast<char>(code & 0xFF);
    payload += reason.substr(0, 123);
    AppendFrame(out, OP_CLOSE, true, payload.data(), payload.size(), mask);
}
