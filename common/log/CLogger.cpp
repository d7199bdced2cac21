/*
 * Implements the levelled logger. The format is parsed once into prefix items; Log compares the
 * level without locking, renders the prefix under the lock and wraps a new record in a
 * CLogMessage, and Commit ends the finished line with "\r\n" and passes it to each sink under the
 * same lock. The calendar part of time items is formatted at most once per second and cached in
 * the items.
 */
#include "log/CLogger.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

#include "log/CRecordData.h"
#include "time/Clock.h"

CLogger* g_pLogger = nullptr;

const char* const CLogger::kDefaultFormat = "${time:%Y-%m-%d %H:%M:%S.%f} [${level_name}] ";

const char* LogLevelName(int level) {
    switch (level) {
        case LL_DEBUG:
            return "DEBUG";
        case LL_INFO:
            return "INFO";
        case LL_WARNING:
            return "WARNING";
        case LL_ERROR:
            return "ERROR";
        case LL_FATAL:
            return "FATAL";
        default:
            return "";
    }
}

namespace {
// strftime without a fixed cut-off. An empty result is legitimate (an empty format).
std::string FormatTime(const std::string& format, const struct tm& t) {
    // strftime returns 0 both for an empty result and for a buffer that is too small, so an empty
    // format is answered here and not retried.
    if (format.empty()) return std::string();
    // The first buffer scales with the format: "%Y-%m-%d" (8 bytes) gets 96 bytes; each failed
    // attempt makes it four times larger, up to 6144 on the fourth try.
    std::string buf(64 + format.size() * 4, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        size_t n = strftime(&buf[0], buf.size(), format.c_str(), &t);
        if (n > 0) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 4);
    }
    return std::string();  // only formats that expand to nothing, e.g. "%p" in some locales
}
}  // namespace

void CLogger::SetLevel(const std::string& level) {
    std::string up;
    // Upper-casing first is what lets "warning" or "Warning" match the names below.
    for (char c : level) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
    for (int i = 0; i < 5; ++i)
        if (up == names[i]) {
            // The index equals the enum value, because LL_DEBUG..LL_FATAL are 0..4.
            m_level.store(i);
            return;
        }
    if (up == "DISABLED") {
        m_level.store(LL_DISABLED);
        return;
    }
    // Parses only the leading digits: "3x" gives 3 (ERROR), and "" or "abc" give 0 (DEBUG).
    int v = 0;
    for (char c : up) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        // Stopping at 100 keeps v from overflowing: "250" goes 2, 25, 250, stops, and min() makes
        // it LL_DISABLED.
        if (v >= LL_DISABLED) break;
    }
    m_level.store(std::min(v, static_cast<int>(LL_DISABLED)));
}

void CLogger::ParseFormat(const std::string& format) {
    m_items.clear();
    // The cached renderings belong to the old items, so forgetting the second makes the next
    // record format the new time items.
    m_renderedSecond = INT64_MIN;
    size_t pos = 0;
    while (pos < format.size()) {
        size_t open = format.find("${", pos);
        size_t literalEnd = open == std::string::npos ? format.size() : open;
        if (literalEnd > pos) m_items.emplace_back(PrefixItem::LITERAL, format.substr(pos, literalEnd - pos));
        if (open == std::string::npos) break;
        size_t close = format.find('}', open + 2);
        if (close == std::string::npos) break;  // an unclosed placeholder ends the format
        std::string inside = format.substr(open + 2, close - open - 2);
        pos = close + 1;
        // Only the first colon splits: "${time:%H:%M}" gives the name "time" and the argument
        // "%H:%M".
        std::string name = inside, arg;
        size_t colon = inside.find(':');
        if (colon != std::string::npos) {
            name = inside.substr(0, colon);
            arg = inside.substr(colon + 1);
        }
        if (name == "time") {
            // The first %f is where the milliseconds go; later ones are dropped. "%%" is a
            // literal percent and must not be mistaken for the start of "%f".
            PrefixItem item(PrefixItem::TIME);
            // Text goes to `text` until the first %f, then to `afterMs`: "%H:%M:%S.%f" gives text
            // "%H:%M:%S." and an empty afterMs with hasMs set.
            std::string* out = &item.text;
            for (size_t i = 0; i < arg.size(); ++i) {
                // A lone "%" at the very end has no following character and is copied as it
                // stands.
                if (arg[i] == '%' && i + 1 < arg.size()) {
                    char next = arg[i + 1];
                    ++i;
                    if (next == 'f') {
                        if (!item.hasMs) {
                            item.hasMs = true;
                            out = &item.afterMs;
                        }
                        continue;
                    }
                    *out += '%';
                    *out += next;
                } else {
                    *out += arg[i];
                }
            }
            m_items.push_back(item);
        } else if (name == "level") {
            m_items.emplace_back(PrefixItem::LEVEL);
        } else if (name == "level_name") {
            m_items.emplace_back(PrefixItem::LEVEL_NAME);
        } else if (name == "file") {
            m_items.emplace_back(PrefixItem::FILE);
        } else if (name == "line") {
            // Placeholders with any other name produce no item; file and line items render empty
            // in RenderPrefix.
            m_items.emplace_back(PrefixItem::LINE);
        }
    }
}

// Taking the lock keeps SetFormat from changing the items while Log renders them; setting
// m_formatSet keeps Log from replacing this format with the default.
void CLogger::SetFormat(const std::string& format) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_format = format;
    ParseFormat(format);
    m_formatSet = true;
}

// Duplicates are not checked, so a sink added twice records each line twice; RemoveRecorder drops
// every copy of it.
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

// Runs with m_lock held (from Log), because it updates the per-item time cache shared by every
// thread.
std::string CLogger::RenderPrefix(int level) {
    std::string out;
    out.reserve(128);  // room for the usual message too: the record grows in place
    bool haveTime = false;
    unsigned ms = 0;
    for (PrefixItem& item : m_items) {
        switch (item.kind) {
            case PrefixItem::LITERAL:
                out += item.text;
                break;
            case PrefixItem::TIME:
                // One reading of the clock serves every time item of the record; the
                // calendar part is formatted only when the second changes.
                if (!haveTime) {
                    haveTime = true;
                    int64_t now = SystemNowMs();
                    // The millisecond part is what lies past the whole second: 1700000000123 ms
                    // gives second 1700000000 and ms 123.
                    int64_t second = FloorDiv(now, 1000);
                    ms = static_cast<unsigned>(now - second * 1000);
                    // All time items are refreshed together, so a format with several time
                    // placeholders still shows one consistent second.
                    if (second != m_renderedSecond) {
                        struct tm local = {};
                        bool ok = LocalTimeOfUnix(second, local);
                        for (PrefixItem& t : m_items) {
                            if (t.kind != PrefixItem::TIME) continue;
                            t.renderedBefore = ok ? FormatTime(t.text, local) : std::string();
                            t.renderedAfter = ok ? FormatTime(t.afterMs, local) : std::string();
                        }
                        // After a failed conversion the time renders empty and the second is not
                        // cached, so the next record tries again.
                        m_renderedSecond = ok ? second : INT64_MIN;
                    }
                }
                out += item.renderedBefore;
                if (item.hasMs) {
                    // Always three digits: 7 ms becomes "007".
                    char digits[4] = {char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), 0};
                    out += digits;
                    out += item.renderedAfter;
                }
                break;
            case PrefixItem::LEVEL:
                out += std::to_string(level);
                break;
            case PrefixItem::LEVEL_NAME:
                out += LogLevelName(level);
                break;
            case PrefixItem::FILE:
            case PrefixItem::LINE:
                break;
        }
    }
    return out;
}

// The level is read without the lock, so a disabled statement costs one comparison; levels at or
// above LL_DISABLED never log.
CLogMessage CLogger::Log(int level) {
    if (level < m_level.load(std::memory_order_relaxed) || level >= LL_DISABLED)
        return CLogMessage(nullptr, this, LL_DISABLED);
    std::string prefix;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        // The default format is installed lazily, on the first enabled statement, when SetFormat
        // was never called.
        if (!m_formatSet) {
            m_format = kDefaultFormat;
            ParseFormat(m_format);
            m_formatSet = true;
        }
        prefix = RenderPrefix(level);
    }
    std::shared_ptr<CRecordData> record;
    try {
        // The record is built outside the lock; the line limit is read now, so a later
        // SetLineLimit affects only later records.
        record = std::make_shared<CRecordData>(std::move(prefix), m_lineLimit.load(std::memory_order_relaxed));
    } catch (const std::bad_alloc&) {
        // Without memory for the record the statement logs nothing.
    }
    // When allocation failed the record is null and the returned message is disabled.
    return CLogMessage(std::move(record), this, level);
}

// Called by the last copy of a CLogMessage. The line end is added outside the lock, since the
// record belongs to this statement alone; the sinks run under the lock, one record at a time,
// against a list that AddRecorder and RemoveRecorder cannot change meanwhile.
void CLogger::Commit(CRecordData* record) {
    record->Finish("\r\n");
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (ILogRecorder* r : m_recorders) r->Record(record);
}
