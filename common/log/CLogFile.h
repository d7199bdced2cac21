#pragma once
// File sink writing to dated files named from a pattern ("logs/main_%Y-%m-%d.log"). It
// changes file when a date field of the name changes and keeps only the newest N files.
// It has a lock of its own, so several loggers (each under its own lock) may share it.
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "file/CppFile.h"
#include "log/CLogger.h"

class CLogFile : public ILogRecorder {
public:
    CLogFile() = default;
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;
    ~CLogFile() override;

    // Pattern tokens: %Y (4 digits), %m, %d (2), %j (3, day of year), %% (a percent sign).
    // Separators ("/" or "\\") may appear only before the first "%". `maxFiles` <= 0 keeps
    // every file. False for an invalid pattern (the sink then writes nothing) or when the
    // current file cannot be opened (it is tried again at the next date change).
    bool Open(const std::string& pattern, int maxFiles);
    void Close();
    size_t Record(IRecordData* record) override;

    // The file being written ("" when none).
    std::string GetCurrentFileName();

private:
    struct Item {
        enum Kind { LITERAL, YEAR, MONTH, DAY, YEAR_DAY } kind;
        std::string text;
    };
    struct FileEntry {
        std::string path;
        int year, month, day, yearDay;
    };

    bool ParsePattern(const std::string& pattern);
    std::string FileNameFor(const struct tm& date) const;
    FileEntry EntryFor(const std::string& path, const struct tm& date) const;
    bool MatchName(const std::string& name, FileEntry& entry) const;
    void ListFiles();
    bool RotateIfNeeded();
    bool OpenCurrent();
    bool SameDate(const struct tm& a, const struct tm& b) const;

    std::mutex m_lock;
    CppFile m_file;
    std::string m_pattern;
    int m_maxFiles = 0;
    bool m_valid = false;
    std::vector<Item> m_items;
    bool m_hasDate = false;
    bool m_haveDate = false;
    struct tm m_date = {};
    int64_t m_checkedSecond = 0;     // the date is looked up again only when the second changes
    std::string m_directory;         // the pattern's leading directory, with its trailing "/"
    std::vector<FileEntry> m_files;  // ascending by date
};
