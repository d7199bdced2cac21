/*
 * Appends log records to a file whose name comes from running strftime over a pattern at open
 * time. Open must succeed before Record writes anything, and each record is flushed at once.
 */
#include "CLogFile.h"

#include "PlatformPaths.h"

#include <ctime>

CLogFile::~CLogFile() { Close(); }

std::string CLogFile::FileNameFor(const struct tm& t) const {
    char buf[4096];
    // strftime returns 0 when the expanded name does not fit in 4096 bytes or comes out empty, and
    // Open treats the empty result as failure.
    if (strftime(buf, sizeof buf, m_pattern.c_str(), &t) == 0) return std::string();
    return buf;
}

bool CLogFile::Open(const std::string& pattern, int) {
    m_pattern = ToNativeSeparators(pattern);
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    std::string name = FileNameFor(t);
    if (name.empty()) return false;
    size_t slash = name.rfind('/');
    // Only the directory part before the last '/' is created, so a bare file name lands in the
    // working directory.
    if (slash != std::string::npos) CreateDirectoryTree(name.substr(0, slash));
    // The old file is closed before opening the new one, so a failed fopen leaves the sink closed
    // and Record returning 0.
    Close();
    m_file = fopen(name.c_str(), "ab");
    if (!m_file) return false;
    m_openName = name;
    return true;
}

void CLogFile::Close() {
    if (m_file) fclose(m_file);
    m_file = nullptr;
}

size_t CLogFile::Record(IRecordData* record) {
    if (!m_file) return 0;
    const char* text = nullptr;
    size_t n = record->GetText(&text);
    size_t w = fwrite(text, 1, n, m_file);
    fflush(m_file);
    return w;
}
