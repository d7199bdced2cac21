#pragma once
// Small helpers for tests that work on real files: a private temp directory per test,
// whole-file reads and writes, a command's output, and a sink that keeps log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../support/TestProcess.h"
#include "LogCapture.h"
#include "log/CLogger.h"

namespace testutil {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mdtest.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) m_path = buf.data();
    }
    ~TempDir() {
        if (!m_path.empty())
            std::system(("chmod -R u+w '" + m_path + "' 2>/dev/null; rm -rf '" + m_path + "'").c_str());
    }
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// `n` bytes that look random but are the same for the same seed, for round trips and downloads.
inline std::string SeededBytes(size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(generator() & 0xff);
    return data;
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs a shell command and returns what it printed on stdout (trailing newline removed).
inline std::string Capture(const std::string& command) { return TrimEnd(CommandOutput(command), "\r\n"); }

inline std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Keeps every record it is given; thread-safe so several loggers may share it.
using CaptureSink = LogLines;

// Installs a process logger that captures for the lifetime of the object.
class ScopedGlobalLogger {
public:
    ScopedGlobalLogger() : m_previous(g_pLogger) {
        m_logger.AddRecorder(&m_sink);
        g_pLogger = &m_logger;
    }
    ~ScopedGlobalLogger() {
        g_pLogger = m_previous;
        m_logger.RemoveRecorder(&m_sink);
    }
    CaptureSink& Sink() { return m_sink; }

private:
    CLogger* m_previous;
    CLogger m_logger;
    CaptureSink m_sink;
};

}  // namespace testutil
