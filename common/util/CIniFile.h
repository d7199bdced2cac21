#pragma once
// Reader of cfg.ini: sections of key=value lines, loaded once, never written.
// Depends on nothing else, so the Qt programs compile it as it is.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CIniFile {
public:
    CIniFile() = default;
    ~CIniFile();

    // Reads the whole file; false when it cannot be opened (the map then stays empty).
    bool Load(const std::string& fileName);
    // The stored value, or null. A section starting with "[" loses its first and last character.
    const std::string* Find(const std::string& section, const std::string& key) const;
    std::string GetString(const std::string& section, const std::string& key, const std::string& defaultValue) const;
    // atoi-like: leading blanks skipped, digits up to the first non-digit, 0 for no number;
    // saturates at the 32-bit limits instead of overflowing.
    int32_t GetInt(int32_t defaultValue, const std::string& section, const std::string& key) const;
    // Removes leading and trailing blanks and tabs.
    static std::string Trim(const std::string& text);

    // Line numbers of lines that were too long and were discarded by the last Load.
    const std::vector<int>& GetDiscardedLines() const { return m_discardedLines; }

    static const size_t kMaxLineLength = 2047;

private:
    void ParseLine(const std::string& line, std::string& section);

    std::string m_fileName;
    std::map<std::string, std::map<std::string, std::string>> m_sections;
    std::vector<int> m_discardedLines;
};
