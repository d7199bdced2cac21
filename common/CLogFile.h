#pragma once
#include "CLogger.h"

#include <cstdio>
#include <string>

// File sink writing to a dated file named from a pattern ("logs/main_%Y-%m-%d.log").
class CLogFile : public ILogRecorder {
public:
    CLogFile() = default;
    ~CLogFile() override;
    bool Open(const std::string& pattern, int maxFiles);
    void Close();
    size_t Record(IRecordData* record) override;

private:
    std::string FileNameFor(const struct tm& t) const;
    std::string m_pattern;
    std::string m_openName;
    FILE* m_file = nullptr;
};
