#include "util/CIniFile.h"

#include <sys/stat.h>

#include <cstdio>

CIniFile::~CIniFile() {
    m_sections.clear();
    m_fileName.clear();
}

std::string CIniFile::Trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

void CIniFile::ParseLine(const std::string& raw, std::string& section) {
    std::string line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') return;
    if (line[0] == '[') {
        size_t close = line.find(']', 1);
        section = close == std::string::npos ? line.substr(1) : line.substr(1, close - 1);
        m_sections[section];
        return;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    m_sections[section][Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
}

bool CIniFile::Load(const std::string& fileName) {
    m_sections.clear();
    m_discardedLines.clear();
    m_fileName = fileName;
    FILE* f = fopen(fileName.c_str(), "rb");
    if (!f) return false;
    // A directory opens on Linux but cannot be read as a file.
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        fclose(f);
        return false;
    }

    std::string section;
    std::string line;
    bool overlong = false;
    int lineNo = 1;
    auto finishLine = [&]() {
        // Files saved on Windows end their lines with CR LF.
        if (!overlong && !line.empty() && line.back() == '\r') line.pop_back();
        if (lineNo == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        // An over-long line is dropped whole: a tail of it must never turn into a key of its own.
        if (overlong || line.size() > kMaxLineLength) {
            m_discardedLines.push_back(lineNo);
        } else {
            // The text of a line ends at a NUL byte, as it would for any C-string reader.
            size_t nul = line.find('\0');
            if (nul != std::string::npos) line.resize(nul);
            ParseLine(line, section);
        }
        line.clear();
        overlong = false;
        ++lineNo;
    };
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (c == '\n') {
            finishLine();
            continue;
        }
        if (overlong) continue;
        // Room for the longest line, a final CR and a BOM; anything longer is already too long.
        if (line.size() >= kMaxLineLength + 4) {
            overlong = true;
            continue;
        }
        line += static_cast<char>(c);
    }
    if (!line.empty() || overlong) finishLine();
    fclose(f);
    return true;
}

const std::string* CIniFile::Find(const std::string& section, const std::string& key) const {
    std::string name = section;
    if (!name.empty() && name[0] == '[') name = name.size() >= 2 ? name.substr(1, name.size() - 2) : std::string();
    auto s = m_sections.find(name);
    if (s == m_sections.end()) return nullptr;
    auto k = s->second.find(key);
    if (k == s->second.end()) return nullptr;
    return &k->second;
}

std::string CIniFile::GetString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const {
    const std::string* v = Find(section, key);
    return v ? *v : defaultValue;
}

int32_t CIniFile::GetInt(int32_t defaultValue, const std::string& section, const std::string& key) const {
    const std::string* v = Find(section, key);
    if (!v) return defaultValue;
    const std::string& s = *v;
    size_t i = 0;
    while (i < s.size() &&
           (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v'))
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    int64_t value = 0;
    const int64_t limit = neg ? 2147483648LL : 2147483647LL;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        value = value * 10 + (s[i] - '0');
        if (value >= limit) {
            value = limit;
            // keep consuming digits; the result stays saturated
        }
    }
    return static_cast<int32_t>(neg ? -value : value);
}
