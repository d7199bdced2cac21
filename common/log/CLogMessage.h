#pragma once
// The stream object of one log statement. The record goes to the sinks when the last copy
// of the message ends (at the end of the statement).
#include <cstdint>
#include <memory>
#include <string>

class CLogger;
class CRecordData;

class CLogMessage {
public:
    // A null record makes a disabled message: every operation does nothing.
    CLogMessage(std::shared_ptr<CRecordData> record, CLogger* logger, int level);
    CLogMessage(const CLogMessage& other);
    CLogMessage& operator=(const CLogMessage&) = delete;
    ~CLogMessage();

    CLogMessage& operator<<(const char* text);
    CLogMessage& operator<<(const std::string& text);
    CLogMessage& operator<<(int32_t value);
    CLogMessage& operator<<(uint32_t value);
    CLogMessage& operator<<(int64_t value);
    CLogMessage& operator<<(uint64_t value);
    bool IsEnabled() const { return m_record != nullptr; }

private:
    std::shared_ptr<CRecordData> m_record;
    CLogger* m_logger;
    int m_level;
};
