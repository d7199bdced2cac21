#pragma once
// Qt under the offscreen platform for the operator console's window tests, and a rig that
// gives the window its own program folder (a copy of Merrowdeck beside a cfg.ini with a free
// control port) and its own PROGRAMDATA, XDG_CONFIG_HOME and XDG_RUNTIME_DIR.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "SqliteCli.h"
#include "TestProcess.h"
#include "WaitFor.h"

inline QApplication& TestApplication() {
    static QApplication* app = [] {
        if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "tests_operator";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Runs the event loop (really waiting, not spinning) until `done` or `ms` have passed. A wait for
// something that should happen leaves the generous default; a short `ms` is for running the
// window a while, or for checking that something does NOT happen.
inline bool RunEventsUntil(const std::function<bool()>& done, int ms = static_cast<int>(kTestDeadline.count())) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

class GuiServiceRig {
public:
    explicit GuiServiceRig(const std::string& iniExtra = std::string()) {
        TestApplication();
        m_root = MakeTempDir("quillane");
        m_install = m_root + "/install";
        for (const char* d : {"/install", "/pd", "/config", "/runtime"})
            std::filesystem::create_directories(m_root + d);
        chmod((m_root + "/runtime").c_str(), 0700);
        CopyExecutable(std::string(MD_BINARY_DIR) + "/player/Merrowdeck", m_install + "/Merrowdeck");
        m_port = FreeLoopbackPort();
        WriteWholeFile(m_install + "/cfg.ini",
                       "[CFG]\nport=" + std::to_string(m_port) + "\nlog_level=DEBUG\n" + iniExtra);
        for (const auto& kv : Environment()) {
            const char* old = getenv(kv.first.c_str());
            m_saved[kv.first] = old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string());
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        }
    }
    ~GuiServiceRig() {
        RunMode("stop");
        KillService(SIGKILL);
        for (const auto& kv : m_saved) {
            if (kv.second.first)
                setenv(kv.first.c_str(), kv.second.second.c_str(), 1);
            else
                unsetenv(kv.first.c_str());
        }
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    GuiServiceRig(const GuiServiceRig&) = delete;
    GuiServiceRig& operator=(const GuiServiceRig&) = delete;

    std::vector<std::pair<std::string, std::string>> Environment() const {
        std::vector<std::pair<std::string, std::string>> env = {{"PROGRAMDATA", m_root + "/pd"},
                                                                {"XDG_CONFIG_HOME", m_root + "/config"},
                                                                {"XDG_RUNTIME_DIR", m_root + "/runtime"},
                                                                {"SDL_AUDIODRIVER", "dummy"}};
        for (const auto& kv : m_extraEnv) {
            auto same = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == kv.first; });
            if (same != env.end())
                same->second = kv.second;
            else
                env.push_back(kv);
        }
        return env;
    }
    // One more variable for this process and the service it starts (restored afterwards).
    void SetEnvironment(const std::string& name, const std::string& value) {
        if (!m_saved.count(name)) {
            const char* old = getenv(name.c_str());
            m_saved[name] = old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string());
        }
        setenv(name.c_str(), value.c_str(), 1);
        m_extraEnv.emplace_back(name, value);
    }
    // Gives the service's default instance an account and a location before it starts.
    void Seed(const std::string& login, const std::string& identity, const std::string& token) {
        std::string data = m_root + "/pd/Tarnholt/Merrowdeck";
        std::filesystem::create_directories(data);
        RunSqlite(data + "/configs.db",
                  "CREATE TABLE IF NOT EXISTS configs(`group` TEXT, name TEXT, value TEXT, UNIQUE(`group`, name));\n"
                  "INSERT OR REPLACE INTO configs VALUES('account','login','" +
                      login + "'),('auth','identity','" + identity + "'),('auth','token','" + token + "');\n");
    }
    // Runs "Merrowdeck --mode <mode>" as the operator would from a shell.
    int RunMode(const std::string& mode) {
        return RunTestProcess({m_install + "/Merrowdeck", "--mode", mode}, Environment(), 40000).exitCode;
    }
    // The daemon's pid from the service manager's record; 0 when none.
    pid_t ServicePid() const {
        std::string text = ReadWholeFile(m_root + "/pd/Tarnholt/Merrowdeck/services/Tarnholt Merrowdeck/pid");
        auto at = text.find("pid=");
        return at == std::string::npos ? 0 : static_cast<pid_t>(atoi(text.c_str() + at + 4));
    }
    void KillService(int sig) {
        pid_t pid = ServicePid();
        if (pid > 1) kill(pid, sig);
    }
    const std::string& Root() const { return m_root; }
    const std::string& Install() const { return m_install; }
    int Port() const { return m_port; }

private:
    std::string m_root;
    std::string m_install;
    int m_port = 0;
    std::map<std::string, std::pair<bool, std::string>> m_saved;
    std::vector<std::pair<std::string, std::string>> m_extraEnv;
};
