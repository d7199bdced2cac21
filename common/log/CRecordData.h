#pragma once
// The text of one log record. The copies of the log statement's message share it through
// std::shared_ptr; the sinks only read it while they record it.
#include <string>

#include "log/IRecordData.h"

class CRecordData final : public IRecordData {
public:
    explicit CRecordData(std::string text) : m_text(std::move(text)) {}
    size_t GetText(const char** text) override;

    void Append(const char* text, size_t n) { m_text.append(text, n); }

private:
    std::string m_text;
};
