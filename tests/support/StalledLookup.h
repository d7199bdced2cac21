#pragma once
// A name lookup that stalls until the test lets it go, put in place of the system resolver for
// as long as the object lives (CHostResolver::ReplaceLookup), and a measure of the loop work
// done meanwhile (LoopPingPong).
//
// Each name gets the address the test set for it (or the default), after Release. An empty
// address is a failed lookup: WSAHOST_NOT_FOUND. The workers share only the gate, which they
// co-own, so one that outlives its client (or the test) touches nothing else; the destructor
// releases whatever still waits and waits for every worker to let go of the gate.
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WaitFor.h"
#include "platform/event/CEventLoop.h"
#include "platform/event/CSocketEvent.h"
#include "platform/net/CHostResolver.h"

class StalledLookup {
public:
    static constexpr int kHostNotFound = 11001;

    explicit StalledLookup(const std::string& defaultAddress = "127.0.0.1") : m_gate(std::make_shared<Gate>()) {
        m_gate->defaultAddress = defaultAddress;
        std::shared_ptr<Gate> gate = m_gate;
        CHostResolver::ReplaceLookup([gate](const std::string& name, CHostResolver::EFamily, std::string* address) {
            std::unique_lock<std::mutex> lock(gate->lock);
            gate->names.push_back(name);
            gate->threads.push_back(std::this_thread::get_id());
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->open; });
            auto it = gate->answers.find(name);
            *address = it != gate->answers.end() ? it->second : gate->defaultAddress;
            ++gate->finished;
            return address->empty() ? kHostNotFound : 0;
        });
    }
    ~StalledLookup() {
        CHostResolver::ReplaceLookup({});
        Release();
        // Every worker has left the lookup and dropped its copy of it (and of the gate).
        WaitFor([&] { return m_gate.use_count() == 1; });
    }
    StalledLookup(const StalledLookup&) = delete;
    StalledLookup& operator=(const StalledLookup&) = delete;

    // What `name` resolves to ("" fails it).
    void Answer(const std::string& name, const std::string& address) {
        std::lock_guard<std::mutex> lock(m_gate->lock);
        m_gate->answers[name] = address;
    }
    // Lets every waiting lookup, and every later one, finish.
    void Release() {
        std::lock_guard<std::mutex> lock(m_gate->lock);
        m_gate->open = true;
        m_gate->changed.notify_all();
    }
    // Waits until `count` lookups in all have reached the stall; false at the deadline.
    bool WaitStarted(size_t count) {
        std::unique_lock<std::mutex> lock(m_gate->lock);
        return m_gate->changed.wait_for(lock, kTestDeadline, [&] { return m_gate->names.size() >= count; });
    }
    size_t Started() const {
        std::lock_guard<std::mutex> lock(m_gate->lock);
        return m_gate->names.size();
    }
    size_t Finished() const {
        std::lock_guard<std::mutex> lock(m_gate->lock);
        return m_gate->finished;
    }
    std::vector<std::string> Names() const {
        std::lock_guard<std::mutex> lock(m_gate->lock);
        return m_gate->names;
    }
    // True when no lookup ran on the calling thread.
    bool NoneRanHere() const {
        std::lock_guard<std::mutex> lock(m_gate->lock);
        for (const std::thread::id& id : m_gate->threads)
            if (id == std::this_thread::get_id()) return false;
        return true;
    }
    // Workers still holding the lookup (running, or about to end).
    long WorkersHolding() const { return m_gate.use_count() - 2; }

private:
    struct Gate {
        mutable std::mutex lock;
        std::condition_variable changed;
        bool open = false;
        size_t finished = 0;
        std::string defaultAddress;
        std::map<std::string, std::string> answers;
        std::vector<std::string> names;
        std::vector<std::thread::id> threads;
    };
    std::shared_ptr<Gate> m_gate;
};

// Work for a loop while something else waits: one byte goes back and forth between the two
// ends of a socket pair, both served by the loop's socket events, so each round trip takes two
// dispatches of the loop and nothing else. A loop held up by anything stops counting.
class LoopPingPong {
public:
    explicit LoopPingPong(CEventLoop& loop)
        : m_ends{-1, -1}, m_ping(loop, [this](unsigned) { OnPing(); }), m_pong(loop, [this](unsigned) { OnPong(); }) {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_ends);
        m_ping.Open(m_ends[0]);
        m_pong.Open(m_ends[1]);
        m_ping.ScheduleRead();
        m_pong.ScheduleRead();
    }
    ~LoopPingPong() {
        m_ping.Release();
        m_pong.Release();
        close(m_ends[0]);
        close(m_ends[1]);
    }
    LoopPingPong(const LoopPingPong&) = delete;
    LoopPingPong& operator=(const LoopPingPong&) = delete;

    // Starts `rounds` more round trips.
    void Start(int rounds) {
        m_target = m_rounds + rounds;
        Serve();
    }
    int Rounds() const { return m_rounds; }
    bool Done() const { return m_rounds >= m_target; }

private:
    void Serve() {
        char b = 'p';
        (void)!write(m_ends[0], &b, 1);
    }
    void OnPong() {
        char b;
        while (read(m_ends[1], &b, 1) == 1) (void)!write(m_ends[1], &b, 1);
    }
    void OnPing() {
        char b;
        while (read(m_ends[0], &b, 1) == 1) {
            ++m_rounds;
            if (m_rounds < m_target) Serve();
        }
    }

    int m_ends[2];
    CSocketEvent m_ping;
    CSocketEvent m_pong;
    int m_rounds = 0;
    int m_target = 0;
};
