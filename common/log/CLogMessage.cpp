/*
 * Implements the stream of one log statement: each operator<< appends text or decimal digits to
 * the shared record, and when the last copy of the message is destroyed the record is committed
 * through the logger to its sinks. A message built without a record ignores every operation.
 */
#include "log/CLogMessage.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "log/CLogger.h"
#include "log/CRecordData.h"

// A null record forces the level to LL_DISABLED, so the message stays disabled whatever level was
// asked for.
CLogMessage::CLogMessage(std::shared_ptr<CRecordData> record, CLogger* logger, int level)
    : m_record(std::move(record)), m_logger(logger), m_level(m_record ? level : LL_DISABLED) {}

CLogMessage::CLogMessage(const CLogMessage& other)
    : m_record(other.m_record), m_logger(other.m_logger), m_level(other.m_level) {}

CLogMessage::~CLogMessage() {
    // The last copy of the statement's message hands the record to the sinks.
    if (m_record && m_record.use_count() == 1) m_logger->Commit(m_record.get());
}

CLogMessage& CLogMessage::operator<<(const char* text) {
    if (m_record && text) m_record->Append(text, std::strlen(text));
    return *this;
}

CLogMessage& CLogMessage::operator<<(const std::string& text) {
    if (m_record) m_record->Append(text.data(), text.size());
    return *this;
}

// 32-bit values are widened and go through the 64-bit formatters, so there is one formatting path
// per signedness.
CLogMessage& CLogMessage::operator<<(int32_t value) { return *this << static_cast<int64_t>(value); }
CLogMessage& CLogMessage::operator<<(uint32_t value) { return *this << static_cast<uint64_t>(value); }

CLogMessage& CLogMessage::operator<<(int64_t value) {
    if (m_record) {
        // 24 bytes hold the longest 64-bit decimal, "-9223372036854775808" (20 characters), plus
        // the terminating NUL.
        char buf[24];
        int n = std::snprintf(buf, sizeof buf, "%" PRId64, value);
        m_record->Append(buf, static_cast<size_t>(n));
    }
    return *this;
}

CLogMessage& CLogMessage::operator<<(uint64_t value) {
    if (m_record) {
        char buf[24];
        int n = std::snprintf(buf, sizeof buf, "%" PRIu64, value);
        m_record->Append(buf, static_cast<size_t>(n));
    }
    return *this;
}
