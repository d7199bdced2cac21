#pragma once
// Levelled logger: one record per statement, a rendered prefix (time, level) in front of it,
// and the finished line ("...\r\n") handed to every attached sink. A line longer than the
// line limit is cut there and ends with a note of its whole length, so that no single
// statement can fill the disk.
//   logger->Log(LL_ERROR) << "text " << number;
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "log/CLogMessage.h"
#include "log/ILogRecorder.h"
#include "log/IRecordData.h"

enum ELogLevel { LL_DEBUG = 0, LL_INFO = 1, LL_WARNING = 2, LL_ERROR = 3, LL_FATAL = 4, LL_DISABLED = 100 };

// "DEBUG" ... "FATAL"; every other value (LL_DISABLED included) has the empty name.
const char* LogLevelName(int level);

class CLogger {
public:
    // The prefix used when nobody set one: "2024-03-05 12:00:00.123 [WARNING] ".
    static const char* const kDefaultFormat;
    // The longest line kept, prefix included (bytes, without the line end).
    static constexpr size_t kDefaultLineLimit = 16384;

    CLogger() = default;
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;
    // Does not delete the sinks.
    ~CLogger() = default;

    // "debug".."fatal", "disabled" (any case), or a decimal number (leading digits only;
    // no digits gives DEBUG, 100 or more disables the logger).
    void SetLevel(const std::string& level);
    int GetLevel() const { return m_level.load(std::memory_order_relaxed); }
    // Prefix format: literal text with placeholders ${time:<strftime, %f = milliseconds>},
    // ${level}, ${level_name}, ${file}, ${line}. "" gives records without a prefix.
    void SetFormat(const std::string& format);
    // 0: lines of any length.
    void SetLineLimit(size_t bytes) { m_lineLimit.store(bytes, std::memory_order_relaxed); }
    bool AddRecorder(ILogRecorder* recorder);
    void RemoveRecorder(ILogRecorder* recorder);
    // Starts one statement; below the minimum level it costs one comparison.
    CLogMessage Log(int level);

private:
    friend class CLogMessage;
    struct PrefixItem {
        enum Kind { LITERAL, TIME, LEVEL, LEVEL_NAME, FILE, LINE } kind;
        explicit PrefixItem(Kind k, std::string literal = std::string()) : kind(k), text(std::move(literal)) {}
        std::string text;     // the literal, or the time format before the milliseconds
        std::string afterMs;  // the time format after the milliseconds
        bool hasMs = false;
        // The time formatted for the second in m_renderedSecond (the milliseconds go between).
        std::string renderedBefore, renderedAfter;
    };

    void ParseFormat(const std::string& format);
    std::string RenderPrefix(int level);
    void Commit(CRecordData* record);

    std::atomic<int> m_level{LL_DEBUG};
    std::atomic<size_t> m_lineLimit{kDefaultLineLimit};
    bool m_formatSet = false;
    std::string m_format;
    std::vector<PrefixItem> m_items;
    int64_t m_renderedSecond = INT64_MIN;  // local time is formatted once per second
    std::vector<ILogRecorder*> m_recorders;
    std::recursive_mutex m_lock;
};

// The process logger (set by the program entry); the service framework logs through it.
extern CLogger* g_pLogger;
