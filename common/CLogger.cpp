/*
 * Builds one log line per statement. Log checks the level and, if the statement passes, starts a
 * reference-counted record holding a time and level prefix. The returned CLogMessage appends text
 * through operator<<. When the last copy of that message is destroyed, the record gets CRLF and
 * goes to every registered recorder under the logger's mutex. A message below the level carries no
 * record, so its appends and its destruction do nothing. Recorders are held as raw pointers and
 * are not owned.
 */
#include "CLogger.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/time.h>

CLogger* g_pLogger = nullptr;

namespace {
// Record type used only by the logger. Its text is public so CLogMessage can append to it in
// place, and the count starts at 1 for the message that creates it.
class CRecordData : public IRecordData {
public:
    explicit CRecordData(std::string text) : m_text(std::move(text)) {}
    long AddRef() override { return ++m_refs; }
    long Release() override {
        long n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    size_t GetText(const char** text) override {
        if (text) *text = m_text.c_str();
        return m_text.size();
    }
    long RefCount() const { return m_refs.load(); }
    std::string m_text;

private:
    std::atomic<long> m_refs{1};
};

// Maps a level to the name shown in the prefix; any level outside 0 to 4 renders as empty
// brackets.
const char* LevelName(int level) {
    switch (level) {
        case LL_DEBUG: return "DEBUG";
        case LL_INFO: return "INFO";
        case LL_WARNING: return "WARNING";
        case LL_ERROR: return "ERROR";
        case LL_FATAL: return "FATAL";
        default: return "";
    }
}
}  // namespace

CLogMessage::CLogMessage(IRecordData* record, CLogger* logger, int level)
    : m_record(record), m_logger(logger), m_level(level) {}

// Copies share one record, and each copy adds a reference so that only the last one destroyed
// commits it.
CLogMessage::CLogMessage(const CLogMessage& other)
    : m_record(other.m_record), m_logger(other.m_logger), m_level(other.m_level) {
    if (m_record) m_record->AddRef();
}

CLogMessage::~CLogMessage() {
    if (!m_record) return;
    auto* rec = static_cast<CRecordData*>(m_record);
    // A count of 1 means no other copy still holds the record, so this destructor sends the line
    // to the recorders before dropping the last reference.
    if (rec->RefCount() == 1) m_logger->Commit(rec);
    rec->Release();
}

CLogMessage& CLogMessage::operator<<(const char* text) {
    if (m_record && text) static_cast<CRecordData*>(m_record)->m_text += text;
    return *this;
}
CLogMessage& CLogMessage::operator<<(const std::string& text) {
    if (m_record) static_cast<CRecordData*>(m_record)->m_text += text;
    return *this;
}
// Numbers are appended as decimal text through the std::string overload.
CLogMessage& CLogMessage::operator<<(int32_t value) { return *this << std::to_string(value); }
CLogMessage& CLogMessage::operator<<(uint32_t value) { return *this << std::to_string(value); }
CLogMessage& CLogMessage::operator<<(int64_t value) { return *this << std::to_string(value); }
CLogMessage& CLogMessage::operator<<(uint64_t value) { return *this << std::to_string(value); }

CLogger::CLogger() = default;
CLogger::~CLogger() = default;

void CLogger::SetLevel(const std::string& level) {
    std::string up;
    // Matching is case-insensitive because the input is upper-cased once before it is compared
    // with the names.
    for (char c : level) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
    for (int i = 0; i < 5; ++i)
        if (up == names[i]) {
            m_level = i;
            return;
        }
    if (up == "DISABLED") {
        m_level = LL_DISABLED;
        return;
    }
    // Any other text is read as leading decimal digits, capped at 100. "3" gives 3 (ERROR), "250"
    // stops once the value reaches 250 and gives 100, and text with no leading digit gives 0
    // (DEBUG).
    unsigned long v = 0;
    for (char c : up) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<unsigned long>(c - '0');
        if (v >= 100) break;
    }
    m_level = v >= 100 ? 100 : static_cast<int>(v);
}

void CLogger::SetFormat(const std::string& format) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_format = format;
    m_formatSet = true;
}

bool CLogger::AddRecorder(ILogRecorder* recorder) {
    if (!recorder) return false;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_recorders.push_back(recorder);
    return true;
}

void CLogger::RemoveRecorder(ILogRecorder* recorder) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_recorders.erase(std::remove(m_recorders.begin(), m_recorders.end(), recorder), m_recorders.end());
}

std::string CLogger::RenderPrefix(int level) {
    if (!m_formatSet) return std::string();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    char out[128];
    // The prefix reads the date and time to the second, then milliseconds from tv_usec / 1000
    // (123456 µs gives "123"), then the level name in brackets and a space.
    snprintf(out, sizeof out, "%s.%03u [%s] ", buf, static_cast<unsigned>(tv.tv_usec / 1000), LevelName(level));
    return out;
}

CLogMessage CLogger::Log(int level) {
    // The level is compared before taking the lock. A statement below it gets a message with no
    // record, so nothing is allocated or written.
    if (level < m_level) return CLogMessage(nullptr, this, LL_DISABLED);
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // The flag is forced on here, so every record from Log gets the time and level prefix whether
    // or not SetFormat was called.
    if (!m_formatSet) m_formatSet = true;
    return CLogMessage(new CRecordData(RenderPrefix(level)), this, level);
}

void CLogger::Commit(IRecordData* record) {
    // The line terminator is added before the fan-out so every recorder sees the same complete
    // text.
    static_cast<CRecordData*>(record)->m_text += "\r\n";
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // Recorders are called in the order they were added, with the lock held, so lines from
    // different threads reach each sink whole and in the same order.
    for (ILogRecorder* r : m_recorders) r->Record(record);
}
