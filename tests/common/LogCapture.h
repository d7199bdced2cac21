#pragma once
// Test sink that keeps every rendered log line of a CLogger, for asserting on logged errors.
#include "CLogger.h"

#include <mutex>
#include <string>
#include <vector>

class LogCapture : public ILogRecorder {
public:
    explicit LogCapture(CLogger& logger) : m_logger(logger) { m_logger.AddRecorder(this); }
    ~LogCapture() override { m_logger.RemoveRecorder(this); }

    size_t Record(IRecordData* record) override {
        const char* text = nullptr;
        size_t n = record->GetText(&text);
        std::lock_guard<std::mutex> lock(m_lock);
        m_lines.emplace_back(text, n);
        return n;
    }

    // True when some line has both the level tag and the text.
    bool Has(const std::string& level, const std::string& text) const {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const std::string& line : m_lines)
            if (line.find("[" + level + "]") != std::string::npos && line.find(text) != std::string::npos) return true;
        return false;
    }

    // How many lines have both the level tag and the text.
    size_t Count(const std::string& level, const std::string& text) const {
        std::lock_guard<std::mutex> lock(m_lock);
        size_t n = 0;
        for (const std::string& line : m_lines)
            if (line.find("[" + level + "]") != std::string::npos && line.find(text) != std::string::npos) ++n;
        return n;
    }

    std::string All() const {
        std::lock_guard<std::mutex> lock(m_lock);
        std::string all;
        for (const std::string& line : m_lines) all += line;
        return all;
    }

private:
    CLogger& m_logger;
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};
