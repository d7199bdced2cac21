#pragma once
// Runs a program as a real child process for tests: argv, extra environment, a time limit, an
// optional signal once a condition holds. Header-only so any test folder can use it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "WaitFor.h"

// Runs a shell command and returns all it printed on stdout.
inline std::string CommandOutput(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// `text` without the characters of `trailing` at its end.
inline std::string TrimEnd(std::string text, const char* trailing = "\n") {
    while (!text.empty() && std::string(trailing).find(text.back()) != std::string::npos) text.pop_back();
    return text;
}

struct TestProcessResult {
    int exitCode = -1000;  // exit status as the program returned it (signed 8 bits)
    bool timedOut = false;
    double seconds = 0;
};

// Runs argv to its end. When `signalWhen` is given, `sig` is sent once it first holds (checked
// while the program runs: a log line or a port that shows the program is up), never after a
// fixed time.
inline TestProcessResult RunTestProcess(const std::vector<std::string>& argv,
                                        const std::vector<std::pair<std::string, std::string>>& env, int timeoutMs,
                                        const std::function<bool()>& signalWhen = {}, int sig = SIGTERM) {
    TestProcessResult r;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        for (auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    bool signalled = false;
    int status = 0;
    // `timeoutMs` only ends a program that hangs: it is never shorter than the shared deadline,
    // so a busy machine cannot turn a slow run into a failure.
    const auto deadline = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(timeoutMs), kTestDeadline);
    bool ended = WaitFor(
        [&] {
            if (waitpid(pid, &status, WNOHANG) == pid) return true;
            if (!signalled && signalWhen && signalWhen()) {
                kill(pid, sig);
                signalled = true;
            }
            return false;
        },
        deadline);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        r.timedOut = true;
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.timedOut && WIFEXITED(status)) r.exitCode = static_cast<signed char>(WEXITSTATUS(status));
    return r;
}

inline std::string MakeTempDir(const std::string& tag) {
    std::string tmpl = "/tmp/md-" + tag + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* d = mkdtemp(buf.data());
    return d ? std::string(d) : std::string();
}

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

inline bool CopyExecutable(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    out << in.rdbuf();
    out.close();
    return chmod(to.c_str(), 0755) == 0;
}

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

// A loopback port the kernel just handed out and released. Another process may still take
// it before the caller does: callers that start a service on it must check it listens.
inline int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}
// A listening loopback socket on a port the kernel picks (written to *port); -1 on failure.
inline int ListenLoopback(int* port, int backlog = 4) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

// A blocking client socket connected to the loopback port; -1 on failure.
inline int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Text of every file in a directory whose name starts with prefix, concatenated.
inline std::string ReadLogs(const std::string& dir, const std::string& prefix) {
    std::string all;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.compare(0, prefix.size(), prefix) == 0) all += ReadWholeFile(dir + "/" + n);
        }
        closedir(d);
    }
    return all;
}

inline bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

inline bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
