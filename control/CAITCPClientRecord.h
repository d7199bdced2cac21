#pragma once
// One connection of the control server's TCP listener, served by its socket event on the loop:
// the socket, the peer's address, when it connected and was last heard from (the idle timer's
// deadline), the pending part of a message that has not reached its delimiter yet, and the bytes
// waiting for the socket to become writable.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "platform/event/CSocketEvent.h"

class CAITCPClientRecord {
public:
    CAITCPClientRecord(int socket, uint32_t peerAddress, uint64_t now);

    int GetSocket() const { return m_socket; }
    uint64_t GetConnectTime() const { return m_connectTime; }

    // The derived server hangs its session object here.
    void* GetOwnerData() const { return m_ownerData; }
    void SetOwnerData(void* data) { m_ownerData = data; }

    // Set when the client is to be dropped; the server closes it at the end of the pass.
    bool IsDisconnecting() const { return m_disconnecting; }
    // Bytes queued for the client that its socket has not taken yet.
    size_t GetQueuedOutput() const { return m_outputBytes; }

private:
    friend class CAITCPServer;

    int m_socket;
    uint32_t m_peerAddress;
    uint64_t m_connectTime;
    uint64_t m_lastActivity;
    void* m_ownerData = nullptr;
    bool m_disconnecting = false;
    uint64_t m_sequence = 0;                // order of acceptance, the order in which a pass serves clients
    std::unique_ptr<CSocketEvent> m_event;  // the socket on the server's loop
    // The start of a message whose delimiter has not arrived yet.
    std::string m_pending;
    // Messages (or their unsent tails) that the socket did not take yet, oldest first.
    std::deque<std::string> m_output;
    size_t m_outputOffset = 0;  // bytes of m_output.front() already sent
    size_t m_outputBytes = 0;   // unsent bytes in m_output
};
