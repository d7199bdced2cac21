#pragma once
// A single-threaded TCP server for the local control channel. It owns no thread and never blocks:
// the listening socket and each client socket are registered with the event loop once (a
// client's interest changes only while output waits), and the loop's dispatch accepts
// connections, reads bytes, cuts them into messages at a NUL byte and hands each whole message
// to OnMessage, which a derived class overrides. Time-outs are loop timers. What a socket does
// not take at once waits in a per-client queue that is drained when the socket becomes writable
// again; each queue is bounded, and so are all of them together. Clients are closed at the end
// of the dispatch that dropped them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CAITCPClientRecord.h"
#include "platform/event/CDeferEvent.h"
#include "platform/event/CSocketEvent.h"
#include "platform/event/CTimerEvent.h"

class CEventLoop;
class CLogger;

class CAITCPServer {
public:
    CAITCPServer(CEventLoop& loop, CLogger* logger);
    virtual ~CAITCPServer();
    CAITCPServer(const CAITCPServer&) = delete;
    CAITCPServer& operator=(const CAITCPServer&) = delete;

    // Stores the port and bind address, then StartListening. An empty address means 127.0.0.1.
    bool Start(uint16_t port, const std::string& bindAddress);
    bool StartListening();
    CEventLoop& GetLoop() const { return m_loop; }
    // Drops every client (running the disconnect clean-up, without sending) and the listener.
    // Asked for by a message handler, it waits for the end of the pass that serves the client:
    // the client being served, and the messages behind it in the same chunk, must stay valid
    // until then.
    void Shutdown();
    bool IsListening() const { return m_listenFd >= 0; }
    // The port really bound (differs from the configured one only for port 0).
    uint16_t GetListenPort() const { return m_boundPort; }

    // Sends `length` bytes (0: up to the NUL of `data`; negative: nothing). Bytes the socket does
    // not take are queued. A client whose queue would pass the output limit is dropped, as is one
    // whose socket failed; when the queues of all clients together would pass the output budget,
    // the clients holding the most are dropped until the bytes fit (this one only when it would
    // hold the most itself). Returns the number of bytes sent or queued.
    long SendToClient(CAITCPClientRecord* client, const char* data, long length);
    // SendToClient to every client; returns the number of clients.
    int Broadcast(const char* data, long length);
    // Marks the client for removal; its socket event is cancelled at once, so it gets no further
    // input or output, and it is closed (with OnClientDisconnected) at the end of the loop's
    // dispatch, or before the next accept when that comes first.
    void DisconnectClient(CAITCPClientRecord* client);

    std::string GetClientAddress(const CAITCPClientRecord* client) const;
    const std::vector<CAITCPClientRecord*>& GetClients() const { return m_clients; }
    // Clients not marked for removal.
    size_t GetClientCount() const;

    void SetClientIdleTimeout(uint32_t ms) { m_idleTimeout = ms; }
    void SetMaxClients(size_t count) { m_maxClients = count; }
    // The most bytes queued for one client (8 MiB by default).
    void SetOutputLimit(size_t bytes) { m_outputLimit = bytes; }
    // The most bytes queued for all clients together (64 MiB by default).
    void SetOutputBudget(size_t bytes) { m_outputBudget = bytes; }
    size_t GetOutputTotal() const { return m_outputTotal; }
    // The most bytes of unfinished messages held for all clients together (64 MiB by default).
    void SetPendingBudget(size_t bytes) { m_pendingBudget = bytes; }
    size_t GetPendingTotal() const { return m_pendingTotal; }
    size_t GetReadBudget() const { return m_readBudget; }
    // The budget while other descriptors are ready in the same pass.
    size_t GetSharedReadBudget() const { return m_sharedReadBudget; }
    // Monotonic milliseconds; replaceable so that time-outs can be tested without waiting.
    // Timers are set by the loop's own clock; when they fire, this clock decides.
    void SetClock(std::function<uint64_t()> clock) { m_clock = std::move(clock); }
    uint64_t Now() const { return m_clock(); }
    // Runs the idle sweep now, as its timer does (tests with their own clock).
    void SweepIdleClients();

protected:
    // What a handler asked the server to do once the current pass is over.
    enum class AfterPass { None, Shutdown, Restart };
    // Brackets a pass (the handling of one socket's readiness or one timer); passes may nest.
    void EnterPass() { ++m_passDepth; }
    // LeavePass, then OnPassEnded with what was asked for.
    void EndPass();
    // Ends a pass. At the end of the outermost one, a shutdown or restart asked for meanwhile
    // has its shutdown carried out; the action is returned so that the caller can listen again.
    AfterPass LeavePass();
    bool InPass() const { return m_passDepth > 0; }
    // Inside a pass: shut down at its end and report AfterPass::Restart from LeavePass.
    void AskRestartAfterPass() { m_afterPass = AfterPass::Restart; }

    // Cuts a chunk into messages (the chunk has a NUL written behind its last byte).
    virtual void ProcessReceivedString(char* buffer, size_t length, CAITCPClientRecord* client);
    // Lets a derived class skip bytes before a message; the base keeps the position.
    virtual size_t FindMessageStart(size_t position, const char* buffer, size_t length, CAITCPClientRecord* client);
    // One whole message without its delimiter; text[length] is NUL.
    virtual void OnMessage(const char* text, size_t length, CAITCPClientRecord* client);
    virtual void OnClientConnected(CAITCPClientRecord* client);
    // Runs for every client that goes, also on Shutdown (then sends are ignored).
    virtual void OnClientDisconnected(CAITCPClientRecord* client);
    // A pass ended with a shutdown or restart asked for (the shutdown is done already).
    virtual void OnPassEnded(AfterPass) {}
    // Runs at the end of a loop dispatch in which clients came, went or sent messages, after
    // the clients dropped meanwhile are closed.
    virtual void OnAfterDispatch() {}
    // The server stopped listening because its listener failed (not by Shutdown).
    virtual void OnListeningLost() {}
    // Makes OnAfterDispatch run at the end of the current dispatch.
    void ScheduleAfterDispatch() { m_afterDispatch.Schedule(); }

    CLogger* m_logger;

private:
    void ShutdownNow();
    void OnListenReady(unsigned events);
    void AcceptReady();
    void OnClientReady(CAITCPClientRecord* client, unsigned events);
    void OnDispatchEnd();
    void ResumeAccepting();
    // Sets the idle timer for the earliest expiry (not sooner than a sweep interval after the last).
    void ScheduleIdleSweep();
    void AcceptAll(uint64_t now);
    void AddClient(int socket, uint32_t address, uint64_t now);
    void ReceiveData(CAITCPClientRecord* client, uint64_t now);
    // Logs that the client does not read what it is sent, and disconnects it (its queue is freed).
    void DropSlowReader(CAITCPClientRecord* client);
    void FlushOutput(CAITCPClientRecord* client);
    void WatchWrite(CAITCPClientRecord* client, bool want);
    void RemoveMarkedClients();
    void CloseClient(CAITCPClientRecord* client);
    // Frees the client's unfinished message and takes it off the total.
    void DropPending(CAITCPClientRecord* client);
    // Frees the client's queued output and takes it off the total.
    void DropOutput(CAITCPClientRecord* client);
    // Counts memory freed by dropping a client's buffers; once much has been freed, the release
    // timer hands the free memory back to the system.
    void NoteFreed(size_t bytes);
    void CheckTimeouts(uint64_t now);

    CEventLoop& m_loop;
    std::function<uint64_t()> m_clock;
    CSocketEvent m_listenEvent;
    CTimerEvent m_acceptTimer;
    // Accepting waits for the end of the dispatch: clients that left in it free their slots first.
    CDeferEvent m_acceptEvent;
    CTimerEvent m_idleTimer;
    CDeferEvent m_afterDispatch;
    // Runs a while after the first large drop, so that a burst of drops costs one release.
    CTimerEvent m_releaseTimer;
    uint16_t m_port = 0;
    uint16_t m_boundPort = 0;
    std::string m_bindAddress;
    int m_listenFd = -1;
    uint64_t m_nextSequence = 0;
    size_t m_receiveLimit = 1048576;
    size_t m_pendingBudget = 64 * 1048576;
    size_t m_pendingTotal = 0;  // sum of every client's m_pending
    // Bytes taken from one client in one pass. A peer that sends without pause must not hold
    // the main loop: 64 KiB of small commands already take about a millisecond to dispatch.
    // While other descriptors are ready in the same pass it gets a quarter of that, so they
    // are not kept waiting behind it.
    size_t m_readBudget = 65536;
    size_t m_sharedReadBudget = 16384;
    std::vector<char> m_receiveBuffer;
    size_t m_maxClients = 1000;
    size_t m_outputLimit = 8 * 1048576;
    size_t m_outputBudget = 64 * 1048576;
    size_t m_outputTotal = 0;  // sum of every client's m_outputBytes
    size_t m_freedSinceRelease = 0;
    uint32_t m_idleTimeout = 0;
    uint64_t m_lastIdleSweep = 0;
    std::vector<CAITCPClientRecord*> m_clients;
    bool m_sendsSuppressed = false;
    bool m_hasMarked = false;
    uint64_t m_acceptPausedUntil = 0;
    bool m_acceptErrorReported = false;
    int m_passDepth = 0;
    AfterPass m_afterPass = AfterPass::None;
};
