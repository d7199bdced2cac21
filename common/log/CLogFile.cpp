/*
 * Writes log records to a file named from a pattern with %Y, %m, %d and %j fields, moving to a new
 * file when the local date, in the fields the pattern uses, changes. Open parses the pattern into
 * literal and date items and, for dated patterns, calls RotateIfNeeded; Record calls it again
 * before each write, and both run under m_lock. When maxFiles is positive, ListFiles collects the
 * existing files that match the pattern, sorted by date. OpenCurrent then adds the new file to
 * that list and deletes the oldest files beyond the limit.
 */
#include "log/CLogFile.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "platform/fs/CDirectoryIterator.h"
#include "platform/fs/PlatformFiles.h"
#include "platform/fs/PlatformPaths.h"
#include "time/Clock.h"

namespace {
bool IsSep(char c) { return c == '/'; }

auto DateKey(int year, int month, int day, int yearDay) { return std::make_tuple(year, month, day, yearDay); }
}  // namespace

CLogFile::~CLogFile() { Close(); }

void CLogFile::Close() {
    std::lock_guard<std::mutex> g(m_lock);
    m_file.Close();
}

std::string CLogFile::GetCurrentFileName() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_file.GetFileName();
}

// Splits the pattern into items: "logs/app_%Y-%m.log" gives LITERAL "logs/app_", YEAR, LITERAL
// "-", MONTH, LITERAL ".log". Returns false on an unknown % letter or on a '/' after the first %,
// leaving m_items only partly filled.
bool CLogFile::ParsePattern(const std::string& pattern) {
    m_items.clear();
    m_hasDate = false;
    std::string literal;
    bool seenPercent = false;
    auto flush = [&] {
        if (!literal.empty()) m_items.push_back({Item::LITERAL, literal});
        literal.clear();
    };
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (IsSep(c) && seenPercent) return false;  // the directory must not depend on the date
        // A '%' as the last character is kept as a literal.
        if (c != '%' || i + 1 == pattern.size()) {
            literal += c;
            continue;
        }
        seenPercent = true;
        char t = pattern[++i];
        Item::Kind kind;
        switch (t) {
            case '%':
                // %% adds a literal percent without ending the literal item. seenPercent is
                // already set, so a '/' after %% is refused as well.
                literal += '%';
                continue;
            case 'Y':
                kind = Item::YEAR;
                break;
            case 'm':
                kind = Item::MONTH;
                break;
            case 'd':
                kind = Item::DAY;
                break;
            case 'j':
                kind = Item::YEAR_DAY;
                break;
            default:
                return false;
        }
        flush();
        m_items.push_back({kind, ""});
        m_hasDate = true;
    }
    flush();
    // The leading directory, used for listing the existing files.
    m_directory.clear();
    // Only the first literal, up to its last '/', counts as the directory: "logs/app_" gives
    // "logs/", and a pattern that starts with a date field leaves the directory empty.
    if (!m_items.empty() && m_items[0].kind == Item::LITERAL) {
        size_t slash = m_items[0].text.rfind('/');
        if (slash != std::string::npos) m_directory = m_items[0].text.substr(0, slash + 1);
    }
    return true;
}

std::string CLogFile::FileNameFor(const struct tm& date) const {
    std::string name;
    char buf[16];
    for (const Item& item : m_items) {
        const char* fmt = nullptr;
        switch (item.kind) {
            case Item::LITERAL:
                name += item.text;
                continue;
            case Item::YEAR:
                fmt = "%Y";
                break;
            case Item::MONTH:
                fmt = "%m";
                break;
            case Item::DAY:
                fmt = "%d";
                break;
            case Item::YEAR_DAY:
                fmt = "%j";
                break;
        }
        // For years 1000 to 9999, strftime pads the fields to 4, 2, 2 and 3 digits, the fixed
        // widths that MatchName reads back.
        size_t n = strftime(buf, sizeof buf, fmt, &date);
        name.append(buf, n);
    }
    return name;
}

CLogFile::FileEntry CLogFile::EntryFor(const std::string& path, const struct tm& date) const {
    // Fields the pattern does not use stay 0, so sorting by DateKey only tells apart what the name
    // encodes.
    FileEntry e{path, 0, 0, 0, 0};
    for (const Item& item : m_items) {
        if (item.kind == Item::YEAR) e.year = date.tm_year + 1900;
        if (item.kind == Item::MONTH) e.month = date.tm_mon + 1;
        if (item.kind == Item::DAY) e.day = date.tm_mday;
        if (item.kind == Item::YEAR_DAY) e.yearDay = date.tm_yday + 1;
    }
    return e;
}

// The whole name must match the pattern: literals exactly, date fields as fixed-width
// decimal numbers, nothing after the last item (so "main_2024-03-05.log.gz" is not ours).
bool CLogFile::MatchName(const std::string& name, FileEntry& entry) const {
    // The iterator gives names without the directory, so the directory is put back in front to
    // compare against the first literal, which contains it.
    std::string full = m_directory + name;
    size_t pos = 0;
    entry = FileEntry{full, 0, 0, 0, 0};
    for (const Item& item : m_items) {
        if (item.kind == Item::LITERAL) {
            if (full.compare(pos, item.text.size(), item.text) != 0) return false;
            pos += item.text.size();
            continue;
        }
        size_t width = item.kind == Item::YEAR ? 4 : item.kind == Item::YEAR_DAY ? 3 : 2;
        if (pos + width > full.size()) return false;
        int value = 0;
        for (size_t k = 0; k < width; ++k) {
            char c = full[pos + k];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        pos += width;
        if (item.kind == Item::YEAR) entry.year = value;
        if (item.kind == Item::MONTH) entry.month = value;
        if (item.kind == Item::DAY) entry.day = value;
        if (item.kind == Item::YEAR_DAY) entry.yearDay = value;
    }
    return pos == full.size();
}

void CLogFile::ListFiles() {
    m_files.clear();
    std::string mask;
    // The listing is narrowed to names that start with the first literal, such as "logs/app_*"; a
    // pattern that starts with a date field lists the current directory.
    if (!m_items.empty() && m_items[0].kind == Item::LITERAL)
        mask = m_items[0].text + "*";
    else
        mask = "./*";
    CDirectoryIterator it;
    for (bool ok = it.Open(mask); ok; ok = it.Next()) {
        if (it.IsDirectory()) continue;
        FileEntry e;
        if (MatchName(it.GetName(), e)) m_files.push_back(e);
    }
    // Stable sort, so files with equal date keys keep the order the iterator returned them in.
    std::stable_sort(m_files.begin(), m_files.end(), [](const FileEntry& a, const FileEntry& b) {
        return DateKey(a.year, a.month, a.day, a.yearDay) < DateKey(b.year, b.month, b.day, b.yearDay);
    });
}

bool CLogFile::OpenCurrent() {
    std::string name = FileNameFor(m_date);
    // When the name for m_date is the file already open, it returns early, with no reopen and no
    // pruning.
    if (m_file.IsOpen() && name == m_file.GetFileName()) return true;
    m_file.Close();
    std::string dir = DirName(name);
    // The directories are created before opening because the pattern may name some that do not
    // exist yet; "." means the name has no directory part.
    if (dir != ".") CreateDirectoryTree(dir);
    if (!m_file.Open(name, "ab")) return false;
    // A non-positive maxFiles turns off listing and deletion.
    if (m_maxFiles <= 0) return true;

    FileEntry current = EntryFor(name, m_date);
    bool listed = std::any_of(m_files.begin(), m_files.end(), [&](const FileEntry& e) { return e.path == name; });
    if (!listed) {
        auto key = DateKey(current.year, current.month, current.day, current.yearDay);
        auto at = m_files.end();
        // Inserts after the last entry whose date is not later, keeping the list sorted; after the
        // clock moved back, the new file can land at the front.
        while (at != m_files.begin()) {
            auto prev = at - 1;
            if (DateKey(prev->year, prev->month, prev->day, prev->yearDay) <= key) break;
            at = prev;
        }
        m_files.insert(at, current);
    }
    // Drop the oldest files, but never the one being written: after the clock went back
    // the current file may be the oldest in the list.
    while (m_files.size() > static_cast<size_t>(m_maxFiles)) {
        auto victim = m_files.begin();
        // When the front entry is the open file, the next entry goes instead: with maxFiles 1 and
        // two entries, the other file is removed.
        if (victim->path == name) ++victim;
        DeleteFileUtf8(victim->path);  // a file already gone or locked is simply forgotten
        m_files.erase(victim);
    }
    return true;
}

bool CLogFile::SameDate(const struct tm& a, const struct tm& b) const {
    for (const Item& item : m_items) {
        if (item.kind == Item::YEAR && a.tm_year != b.tm_year) return false;
        if (item.kind == Item::MONTH && a.tm_mon != b.tm_mon) return false;
        if (item.kind == Item::DAY && a.tm_mday != b.tm_mday) return false;
        if (item.kind == Item::YEAR_DAY && a.tm_yday != b.tm_yday) return false;
    }
    return true;
}

bool CLogFile::RotateIfNeeded() {
    // The check runs at most once per wall-clock second; later calls in the same second return the
    // open state without converting the time.
    int64_t second = FloorDiv(SystemNowMs(), 1000);
    if (m_haveDate && second == m_checkedSecond) return m_file.IsOpen();
    struct tm now;
    // A failed local-time conversion keeps the current file and leaves m_checkedSecond alone, so
    // the next call tries again.
    if (!LocalTimeOfUnix(second, now)) return m_file.IsOpen();
    m_checkedSecond = second;
    // Only the fields in the pattern are compared, so a pattern with %Y alone rotates once a year.
    if (m_haveDate && SameDate(now, m_date)) return m_file.IsOpen();
    // The existing files are listed once, on the first rotation with retention on; after that,
    // OpenCurrent keeps the list up to date.
    if (m_maxFiles > 0 && m_files.empty()) ListFiles();
    m_date = now;
    m_haveDate = true;
    return OpenCurrent();
}

bool CLogFile::Open(const std::string& pattern, int maxFiles) {
    std::lock_guard<std::mutex> g(m_lock);
    m_file.Close();
    m_files.clear();
    m_haveDate = false;
    m_pattern = ToNativeSeparators(pattern);
    m_maxFiles = maxFiles;
    m_valid = ParsePattern(m_pattern);
    if (!m_valid) return false;
    // Without date fields the name is fixed, because FileNameFor only reads m_date for date items,
    // so the file is opened once and is never rotated or pruned.
    if (!m_hasDate) {
        std::string dir = DirName(m_pattern);
        if (dir != ".") CreateDirectoryTree(dir);
        return m_file.Open(FileNameFor(m_date), "ab");
    }
    return RotateIfNeeded();
}

size_t CLogFile::Record(IRecordData* record) {
    if (!record) return 0;
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_valid) return 0;
    // Rotation happens on the write path, so a change of date takes effect at the first record
    // written after it.
    if (m_hasDate) RotateIfNeeded();
    if (!m_file.IsOpen()) return 0;
    const char* text = nullptr;
    size_t n = record->GetText(&text);
    size_t written = m_file.Write(text, n);
    m_file.Flush();
    return written;
}
