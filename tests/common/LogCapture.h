#pragma once
// Test sinks that keep every rendered log line of a CLogger, for asserting on logged errors.
#include <mutex>
#include <string>
#include <vector>

#include "log/CLogger.h"

// Keeps every line it is given; thread-safe, so several loggers and threads may share it.
class LogLines : public ILogRecorder {
public:
    size_t Record(IRecordData* record) override {
        const char* text = nullptr;
        size_t n = record->GetText(&text);
        std::lock_guard<std::mutex> lock(m_lock);
        m_lines.emplace_back(text, n);
        return n;
    }

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_lines;
    }

    // Every line, joined as the log file would hold them.
    std::string All() const {
        std::lock_guard<std::mutex> lock(m_lock);
        std::string all;
        for (const std::string& line : m_lines) all += line;
        return all;
    }
    std::string Text() const { return All(); }

    // True when some line holds `part`.
    bool Contains(const std::string& part) const { return Count("", part) > 0; }

    // True when some line has both the level tag and the text.
    bool Has(const std::string& level, const std::string& text) const { return Count(level, text) > 0; }

    // How many lines have both the level tag (any level when empty) and the text.
    size_t Count(const std::string& level, const std::string& text) const {
        std::lock_guard<std::mutex> lock(m_lock);
        size_t n = 0;
        for (const std::string& line : m_lines)
            if ((level.empty() || line.find("[" + level + "]") != std::string::npos) &&
                line.find(text) != std::string::npos)
                ++n;
        return n;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Keeps the lines of one logger for its own lifetime.
class LogCapture : public LogLines {
public:
    explicit LogCapture(CLogger& logger) : m_logger(logger) { m_logger.AddRecorder(this); }
    ~LogCapture() override { m_logger.RemoveRecorder(this); }

private:
    CLogger& m_logger;
};
