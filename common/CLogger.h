/*
 * Declares the logging interfaces: a reference-counted record text, sinks that receive finished
 * records, a temporary message that collects one statement, and a logger that filters by level and
 * fans records out to its sinks.
 */
#pragma once
// Levelled logger: one record per statement, a rendered prefix, fan-out to sinks.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Levels are ordered by value. Log passes a statement only when its level is at least the
// logger's, so LL_DISABLED (100) filters out every named level.
enum ELogLevel { LL_DEBUG = 0, LL_INFO = 1, LL_WARNING = 2, LL_ERROR = 3, LL_FATAL = 4, LL_DISABLED = 100 };

class IRecordData {
public:
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    virtual size_t GetText(const char** text) = 0;

protected:
    // The destructor is protected so a record cannot be deleted through the interface; its
    // lifetime runs through AddRef and Release.
    virtual ~IRecordData() = default;
};

class ILogRecorder {
public:
    virtual size_t Record(IRecordData* record) = 0;

protected:
    virtual ~ILogRecorder() = default;
};

class CLogger;

class CLogMessage {
public:
    CLogMessage(IRecordData* record, CLogger* logger, int level);
    CLogMessage(const CLogMessage& other);
    // Assignment is deleted, so the only way to share a message's record is the copy constructor,
    // which counts each copy.
    CLogMessage& operator=(const CLogMessage&) = delete;
    ~CLogMessage();

    CLogMessage& operator<<(const char* text);
    CLogMessage& operator<<(const std::string& text);
    CLogMessage& operator<<(int32_t value);
    CLogMessage& operator<<(uint32_t value);
    CLogMessage& operator<<(int64_t value);
    CLogMessage& operator<<(uint64_t value);

private:
    IRecordData* m_record;
    CLogger* m_logger;
    int m_level;
};

class CLogger {
public:
    CLogger();
    ~CLogger();
    void SetLevel(const std::string& level);
    int GetLevel() const { return m_level; }
    void SetFormat(const std::string& format);
    bool AddRecorder(ILogRecorder* recorder);
    void RemoveRecorder(ILogRecorder* recorder);
    CLogMessage Log(int level);

private:
    friend class CLogMessage;
    void Commit(IRecordData* record);
    std::string RenderPrefix(int level);

    // The minimum level that Log passes; LL_DEBUG passes everything.
    int m_level = LL_DEBUG;
    bool m_formatSet = false;
    std::string m_format;
    std::vector<ILogRecorder*> m_recorders;
    std::recursive_mutex m_lock;
};

// The process logger (set by the program entry); the service framework logs through it.
extern CLogger* g_pLogger;
