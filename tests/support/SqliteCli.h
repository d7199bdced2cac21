#pragma once
// Runs the sqlite3 command-line shell on a database file, so tests see the rows as an
// independent client does.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Feeds `script` (SQL statements and dot-commands) to `sqlite3 -batch db`; returns all it printed.
inline std::string RunSqlite(const std::string& db, const std::string& script) {
    const char* base = getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/sqlite-script-XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0) return "mkstemp failed";
    if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) path += "?";
    close(fd);
    std::string cmd = "sqlite3 -batch '" + db + "' < '" + path + "' 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
        pclose(p);
    }
    unlink(path.c_str());
    return out;
}
