#pragma once
// The state the control server keeps for one connected client, from its connection to its
// departure: handshake, client kind, the instance it works with, subscriptions and positions.
#include <cstdint>
#include <string>

class CControlSession {
public:
    enum : uint32_t {
        SUBSCRIBE_STATE = 0x1,
        SUBSCRIBE_JOURNAL = 0x2,
        TEST_PLAYBACK_STARTED = 0x10000,
    };

    explicit CControlSession(const std::string& instanceId) : m_instanceId(instanceId) {}

    bool IsInitialised() const { return m_initialised; }
    void SetInitialised(bool value) { m_initialised = value; }
    // "monitor", "updater" or "brevetta"; empty before INIT.
    const std::string& GetKind() const { return m_kind; }
    void SetKind(const std::string& kind) { m_kind = kind; }
    bool IsUpdater() const { return m_kind == "updater"; }

    const std::string& GetInstanceId() const { return m_instanceId; }
    void SetInstanceId(const std::string& id) { m_instanceId = id; }

    uint32_t GetFlags() const { return m_flags; }
    void SetFlags(uint32_t flags) { m_flags = flags; }

    // The playlist view's change state at the last SET_PLAYLIST sent (-1: none yet).
    int64_t GetPlaylistPosition() const { return m_playlistPosition; }
    void SetPlaylistPosition(int64_t position) { m_playlistPosition = position; }
    // The journal sequence number up to which records were sent.
    uint64_t GetJournalPosition() const { return m_journalPosition; }
    void SetJournalPosition(uint64_t position) { m_journalPosition = position; }

    bool IsStoppedForUpdateSent() const { return m_stoppedForUpdateSent; }
    void SetStoppedForUpdateSent(bool value) { m_stoppedForUpdateSent = value; }

private:
    bool m_initialised = false;
    std::string m_kind;
    std::string m_instanceId;
    uint32_t m_flags = 0;
    int64_t m_playlistPosition = -1;
    uint64_t m_journalPosition = 0;
    bool m_stoppedForUpdateSent = false;
};
