#pragma once
// Runs the sqlite3 command-line shell on a database file, so tests see the rows as an
// independent client does.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "TestProcess.h"

// Feeds `script` (SQL statements and dot-commands) to `sqlite3 -batch db`; returns all it printed.
inline std::string RunSqlite(const std::string& db, const std::string& script) {
    const char* base = getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/sqlite-script-XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0) return "mkstemp failed";
    if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) path += "?";
    close(fd);
    std::string out = CommandOutput("sqlite3 -batch '" + db + "' < '" + path + "' 2>&1");
    unlink(path.c_str());
    return out;
}

// One statement's output, without the line end after the last row.
inline std::string QuerySqlite(const std::string& db, const std::string& sql) {
    return TrimEnd(RunSqlite(db, sql + "\n"));
}
