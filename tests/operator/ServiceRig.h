/*
 * Runs the real Merrowdeck service as a child process for tests. ServiceRig builds a temporary
 * root with install and pd folders and copies the binary in; Start then writes cfg.ini with a
 * probed port, forks and execs the copy, and waits until a probe connection receives INIT.
 * ByteRelay runs a background thread that accepts one client on its own listener, connects that
 * client to the service's port and copies bytes both ways, keeping the client-to-service bytes
 * under a mutex. RecordingListener turns each IClientListener callback into one text line in
 * calls, which Count and Last match by prefix. Construct ByteRelay only with the Port of a started
 * rig.
 */
#pragma once
// The real Merrowdeck service for the operator console's tests: the binary copied into a
// temporary install folder beside its own cfg.ini, PROGRAMDATA in the same temporary folder, a
// free control port, run in console mode. Plus a byte-recording relay between a client and the
// service, and a listener that records every call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPeer.h"
#include "TestProcess.h"
#include "WaitFor.h"
#include "client/IClientListener.h"

class ServiceRig {
public:
    // Nothing runs yet, so Port() returns 0 until Start succeeds. m_iniExtra is appended verbatim
    // after the generated [CFG] lines on every attempt, so it can add more keys or whole sections.
    explicit ServiceRig(const std::string& iniExtra = std::string()) : m_iniExtra(iniExtra) {
        m_root = MakeTempDir("operator");
        std::filesystem::create_directories(m_root + "/install");
        std::filesystem::create_directories(m_root + "/pd");
        m_exe = m_root + "/install/Merrowdeck";
        CopyExecutable(std::string(MD_BINARY_DIR) + "/player/Merrowdeck", m_exe);
    }
    ~ServiceRig() {
        // The child is stopped before its folder is removed; the error_code overload keeps
        // remove_all from throwing inside a destructor.
        Stop();
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    ServiceRig(const ServiceRig&) = delete;
    ServiceRig& operator=(const ServiceRig&) = delete;

    // Starts the service and waits until it greets on its port. Another process may take the
    // probed port first; then the run is stopped and a fresh port tried.
    bool Start() {
        // Each attempt overwrites cfg.ini with a freshly probed port, so a retry never reuses the
        // port that failed.
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = FreeLoopbackPort();
            WriteWholeFile(m_root + "/install/cfg.ini",
                           "[CFG]\nport=" + std::to_string(m_port) + "\nlog_level=DEBUG\n" + m_iniExtra);
            Launch();
            if (WaitGreeting()) return true;
            // This does nothing when WaitGreeting already reaped an exited child, because that
            // path sets m_pid to -1.
            Stop();
        }
        return false;
    }
    void Stop() {
        // With no recorded child this returns at once, so both Start and the destructor can call
        // it.
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        // SIGTERM comes first; KillAndReap is used only when WaitForExit returns false.
        if (!WaitForExit(m_pid)) KillAndReap(m_pid);
        m_pid = -1;
    }
    int Port() const { return m_port; }
    const std::string& Root() const { return m_root; }
    // The log folder sits under pd, which Launch passes to the child as PROGRAMDATA.
    std::string Log() const { return ReadLogs(m_root + "/pd/Tarnholt/Merrowdeck/logs", "main_"); }

private:
    void Launch() {
        std::string programData = m_root + "/pd";
        std::string out = m_root + "/stdout.txt";
        // The parent returns right away with the child's pid. A failed fork stores -1, which Stop
        // treats as no child.
        m_pid = fork();
        if (m_pid == 0) {
            // These variables are set in the child only, so the test process's own environment
            // stays unchanged.
            setenv("PROGRAMDATA", programData.c_str(), 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            // Standard output and standard error are both appended to stdout.txt, so output from
            // every attempt is kept. If the open fails, the child keeps the test's streams.
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            // Exit status 126 marks a failed chdir and 127 a failed exec. _exit keeps the forked
            // copy from running the parent's exit handlers.
            if (chdir(m_root.c_str()) != 0) _exit(126);
            execl(m_exe.c_str(), m_exe.c_str(), "--mode", "console", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // True once a probe connection gets the service's INIT; false when the service ended (its
    // port was taken). A probe that gets no INIT in a second is dropped and the next one tried, so
    // a port answered by someone else cannot hold the wait.
    bool WaitGreeting() {
        bool greeted = false;
        WaitFor([&] {
            // The child has ended, most likely because it could not take its port. Returning true
            // ends the wait with greeted still false.
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(m_port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // A refused connect means nothing is listening yet; returning false lets the wait try
            // again.
            if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                close(fd);
                return false;
            }
            LoopbackPeer probe(fd);
            std::string msg;
            // Only a first message that contains the quoted token "INIT" counts. Any other reply,
            // or silence for 1000 ms, gives false and the next probe is tried.
            greeted = probe.NextMessage(&msg, 1000) && msg.find("\"INIT\"") != std::string::npos;
            return greeted;
        });
        return greeted;
    }

    std::string m_iniExtra;
    std::string m_root;
    std::string m_exe;
    int m_port = 0;
    // -1 means there is no child to signal or reap.
    pid_t m_pid = -1;
};

// Forwards one client connection to the service and records what the client sends.
class ByteRelay {
public:
    // m_thread is declared last, so the listener and the stop pipe are already built when Run
    // starts on the new thread.
    explicit ByteRelay(int targetPort) : m_target(targetPort) {
        if (pipe2(m_stop, O_CLOEXEC) != 0) m_stop[0] = m_stop[1] = -1;
        m_thread = std::thread([this] { Run(); });
    }
    ~ByteRelay() {
        char c = 0;
        // The single byte wakes Run from poll. The join comes before the pipe ends are closed, so
        // Run never polls a closed descriptor.
        ssize_t w = write(m_stop[1], &c, 1);
        (void)w;
        m_thread.join();
        close(m_stop[0]);
        close(m_stop[1]);
    }
    int Port() const { return m_listener.Port(); }
    std::string ClientBytes() {
        // Run appends from its own thread, so a copy is returned under the lock.
        std::lock_guard<std::mutex> lock(m_lock);
        return m_fromClient;
    }

private:
    void Run() {
        // Until a client arrives, only the stop pipe is polled (count 1), for 10 ms, between 10 ms
        // Accept attempts. Only the first accepted client is ever relayed.
        pollfd first[2] = {{m_stop[0], POLLIN, 0}, {-1, POLLIN, 0}};
        int client = -1;
        while (client < 0) {
            first[1].fd = -1;
            if (poll(first, 1, 10) > 0) return;
            client = m_listener.Accept(10);
        }
        // The service connection is opened only after a client has arrived, so the service sees
        // one connection per relayed client.
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(m_target));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(server);
            close(client);
            return;
        }
        char buf[65536];
        for (;;) {
            pollfd p[3] = {{m_stop[0], POLLIN, 0}, {client, POLLIN, 0}, {server, POLLIN, 0}};
            // This blocks with no timeout. A hang-up sets revents, and the recv that follows
            // returns 0 and ends the loop.
            if (poll(p, 3, -1) < 0) break;
            if (p[0].revents) break;
            if (p[1].revents) {
                ssize_t n = recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
                {
                    // Bytes are recorded before they are forwarded, so they show in ClientBytes
                    // even when the send fails. A short send also ends the relay.
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_fromClient.append(buf, static_cast<size_t>(n));
                }
                if (send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            if (p[2].revents) {
                // Service-to-client bytes are forwarded but not recorded.
                ssize_t n = recv(server, buf, sizeof buf, 0);
                if (n <= 0) break;
                if (send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
        }
        // When either side closes, or a stop is requested, both sockets are closed.
        close(server);
        close(client);
    }

    int m_target;
    LoopbackListener m_listener;
    int m_stop[2] = {-1, -1};
    std::mutex m_lock;
    std::string m_fromClient;
    std::thread m_thread;
};

// Records every listener call as one line ("OnShowError can_not_remove_player") and keeps the
// JSON arguments that tests look into.
class RecordingListener : public IClientListener {
public:
    std::vector<std::string> calls;
    std::vector<JSONValue> configResults;
    std::vector<JSONArray> playlists;
    std::vector<JSONObject> states;

    // Matches by prefix, so Count("OnSetConfigs") also counts a line such as "OnSetConfigsResult
    // {...}"; pass the trailing space to tell them apart.
    size_t Count(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& c : calls) n += c.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    // Returns the newest matching line, or an empty string when none matches.
    std::string Last(const std::string& prefix) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->compare(0, prefix.size(), prefix) == 0) return *it;
        return std::string();
    }

    void OnDisconnected() override { calls.push_back("OnDisconnected"); }
    void OnSetConfigs() override { calls.push_back("OnSetConfigs"); }
    void OnSetConfigsResult(const JSONValue& message) override {
        calls.push_back("OnSetConfigsResult " + SerializeJSON(message));
        configResults.push_back(message);
    }
    void OnSetPlaylist(const JSONArray& playlist) override {
        // A null playlist is recorded as "null"; otherwise the item count is recorded, e.g. three
        // items give "OnSetPlaylist 3".
        calls.push_back(std::string("OnSetPlaylist ") + (playlist.IsNull() ? "null" : std::to_string(playlist.Size())));
        playlists.push_back(playlist);
    }
    void OnSetPlaybackInfo(const JSONArray& items) override {
        calls.push_back("OnSetPlaybackInfo " + std::to_string(items.Size()));
    }
    void OnLoginResult(const std::string& code, const std::string& desc) override {
        calls.push_back("OnLoginResult " + code + " " + desc);
    }
    void OnSetState(const JSONObject& state) override {
        calls.push_back("OnSetState");
        states.push_back(state);
    }
    void OnAddJournalRecords(const JSONArray& records) override {
        calls.push_back("OnAddJournalRecords " + std::to_string(records.Size()));
    }
    void OnSetTitle(const std::string& instance, const std::string& name, const std::string& group,
                    const std::string& project) override {
        calls.push_back("OnSetTitle " + instance + " " + name + " " + group + " " + project);
    }
    void OnSetAuthStatus(const std::string& status, int64_t finish) override {
        calls.push_back("OnSetAuthStatus " + status + " " + std::to_string(finish));
    }
    void OnStopForUpdate(bool start, const std::string& file) override {
        // Booleans are written as 1 or 0 ahead of the text, e.g. "OnStopForUpdate 1 " followed by
        // the file.
        calls.push_back(std::string("OnStopForUpdate ") + (start ? "1 " : "0 ") + file);
    }
    void OnUpdateReady(bool ready, const std::string& version) override {
        calls.push_back(std::string("OnUpdateReady ") + (ready ? "1 " : "0 ") + version);
    }
    void OnTestPlaybackPos(int64_t pos, int64_t len) override {
        calls.push_back("OnTestPlaybackPos " + std::to_string(pos) + " " + std::to_string(len));
    }
    void OnTestPlaybackStop() override { calls.push_back("OnTestPlaybackStop"); }
    void OnAdminLoginResult(const std::string& code, const std::string& desc) override {
        calls.push_back("OnAdminLoginResult " + code + " " + desc);
    }
    void OnSetLocations(const std::string& result, const JSONArray& root) override {
        calls.push_back("OnSetLocations " + result + " " + std::to_string(root.Size()));
    }
    void OnLocationConnectResult(const std::string& code, const std::string& desc) override {
        calls.push_back("OnLocationConnectResult " + code + " " + desc);
    }
    void OnSetInstances(const JSONArray& instances) override {
        calls.push_back("OnSetInstances " + std::to_string(instances.Size()));
    }
    void OnSetCurrentInstance(const std::string& instance, const std::string& removed) override {
        calls.push_back("OnSetCurrentInstance " + instance + " " + removed);
    }
    void OnShowError(const std::string& error) override { calls.push_back("OnShowError " + error); }
};
