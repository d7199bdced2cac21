#pragma once
// The websocket peers of tests/common/ws_peers.py: a python3-websockets server and a raw socket
// peer. Under ctest a fixture starts them and names their state file in MD_WS_PEERS; when the
// test binary runs on its own, the first test that needs them starts them for the process.
// Also an owner (IWebSocketCallback) that records what the client reports, and a poll loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/LoopDriving.h"
#include "../support/TestProcess.h"
#include "../support/WaitFor.h"
#include "net/CWebSocketClient.h"
#include "net/IWebSocketCallback.h"
#include "platform/event/CEventLoop.h"

namespace wstest {

struct Peers {
    int wsPort = 0;
    int rawPort = 0;
    std::string results;
};

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class PeersProcess {
public:
    PeersProcess() {
        const char* env = std::getenv("MD_WS_PEERS");
        if (env && *env) {
            m_state = env;
        } else {
            const char* tmp = std::getenv("TMPDIR");
            m_state = std::string(tmp && *tmp ? tmp : "/tmp") + "/md-ws-peers-" + std::to_string(getpid()) + ".json";
            std::string cmd = Script() + " start " + m_state;
            if (std::system(cmd.c_str()) == 0) m_owned = true;
        }
        rapidjson::Document doc;
        std::string text = ReadText(m_state);
        doc.Parse(text.c_str());
        if (!doc.HasParseError() && doc.IsObject()) {
            m_peers.wsPort = doc["ws"].GetInt();
            m_peers.rawPort = doc["raw"].GetInt();
            m_peers.results = doc["results"].GetString();
        }
    }
    ~PeersProcess() {
        if (m_owned)
            std::system(("/usr/bin/python3 " MD_SOURCE_DIR "/tests/common/ws_peers.py stop " + m_state).c_str());
    }
    const Peers& Get() const { return m_peers; }

private:
    static std::string Script() { return MD_SYSTEM_PYTHON3 " " MD_SOURCE_DIR "/tests/common/ws_peers.py"; }

    std::string m_state;
    bool m_owned = false;
    Peers m_peers;
};

inline const Peers& GetPeers() {
    static PeersProcess process;
    return process.Get();
}

// A loopback port that nothing listens on (the kernel just handed it out and took it back).
inline int ClosedPort() { return FreeLoopbackPort(); }

// A name no other test (or other process) uses, for the peer's result file.
inline std::string UniqueId(const std::string& tag) {
    static std::atomic<int> counter{0};
    return tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// The raw peer's record of a connection (its lines), waiting for it to be written.
inline std::string WaitPeerRecord(const std::string& id) {
    std::string path = GetPeers().results + "/" + id + ".txt";
    if (WaitFor([&] { return access(path.c_str(), F_OK) == 0; })) return ReadText(path);
    return "(no record)";
}

class RecordingOwner : public IWebSocketCallback {
public:
    // The loop the owner's clients run on.
    CEventLoop loop;
    // Destroys the client when the named event arrives ("" never).
    std::string destroyOn;
    CWebSocketClient* client = nullptr;
    std::vector<std::string> events;
    std::function<void(RecordingOwner&)> onConnected;
    // Runs after each event is recorded (unless the client was destroyed for it).
    std::function<void(RecordingOwner&, const std::string&)> onEvent;

    void Note(const std::string& e, const std::string& name) {
        events.push_back(e);
        if (name == destroyOn && client != nullptr) {
            delete client;
            client = nullptr;
            return;
        }
        if (onEvent && client != nullptr) onEvent(*this, e);
    }
    void OnConnected() override {
        if (onConnected) onConnected(*this);
        Note("connected", "connected");
    }
    void OnDisconnected() override { Note("disconnected", "disconnected"); }
    void OnError() override { Note("error", "error"); }
    void OnIOError() override { Note("ioerror", "ioerror"); }
    void OnBinaryMessage(const char* data, size_t length) override {
        (void)data;
        Note("binary:" + std::to_string(length), "binary");
    }
    void OnTextMessage(const char* text, size_t length) override {
        EXPECT_EQ(text[length], '\0');
        Note("text:" + std::string(text, length), "text");
    }
    void OnPing() override { Note("ping", "ping"); }
    void OnPong(int64_t roundTripMs) override {
        EXPECT_GE(roundTripMs, 0);
        Note("pong", "pong");
    }

    bool Ended() const {
        for (const std::string& e : events)
            if (e == "disconnected" || e == "error") return true;
        return false;
    }
    int Count(const std::string& e) const {
        int n = 0;
        for (const std::string& x : events) n += x == e ? 1 : 0;
        return n;
    }
    std::string Joined() const {
        std::string all;
        for (const std::string& e : events) all += (all.empty() ? "" : ",") + e;
        return all;
    }
};

// Runs the owner's loop until `done` or the time limit.
inline bool PollUntil(RecordingOwner& owner, const std::function<bool()>& done,
                      int limitMs = static_cast<int>(kTestDeadline.count())) {
    return RunUntil(owner.loop, done, std::chrono::milliseconds(limitMs));
}

}  // namespace wstest
