#pragma once
// The state the control server keeps for one connected client, from its connection to its
// departure: handshake, client kind, the instance it works with, subscriptions and positions,
// and the administrator session with its pending requests.
#include <cstdint>
#include <memory>
#include <string>

#include "CAITCPClientRecord.h"

class CHttpSession;
class IAsyncRequest;

class CControlSession {
public:
    enum : uint32_t {
        SUBSCRIBE_STATE = 0x1,
        SUBSCRIBE_JOURNAL = 0x2,
        TEST_PLAYBACK_STARTED = 0x10000,
    };
    enum ERequestSlot { SLOT_ADMIN_LOGIN = 0, SLOT_LOCATIONS, SLOT_LOCATION_TOKEN, SLOT_COUNT };

    explicit CControlSession(const std::string& instanceId);
    // Pending requests are cancelled and released before the HTTP session goes, so no
    // completion can reach a session that no longer exists.
    ~CControlSession();
    CControlSession(const CControlSession&) = delete;
    CControlSession& operator=(const CControlSession&) = delete;

    // The session the server keeps for `client` (null: none, or no client).
    static CControlSession* Of(const CAITCPClientRecord* client) {
        return client ? static_cast<CControlSession*>(client->GetOwnerData()) : nullptr;
    }

    bool IsInitialised() const { return m_initialised; }
    void SetInitialised(bool value) { m_initialised = value; }
    // "monitor", "updater" or "brevetta"; empty before INIT.
    const std::string& GetKind() const { return m_kind; }
    void SetKind(const std::string& kind) { m_kind = kind; }
    bool IsUpdater() const { return m_kind == "updater"; }
    bool IsMonitor() const { return m_kind == "monitor"; }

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

    // Created by the first administrator login.
    CHttpSession* GetHttpSession() const { return m_http.get(); }
    CHttpSession* EnsureHttpSession();
    IAsyncRequest*& Request(ERequestSlot slot) { return m_requests[slot]; }
    void ReleaseRequest(ERequestSlot slot);
    bool HasPendingRequests() const;
    // The instance a location token is meant for, fixed when it was asked for.
    const std::string& GetLocationInstanceId() const { return m_locationInstanceId; }
    void SetLocationInstanceId(const std::string& id) { m_locationInstanceId = id; }

private:
    bool m_initialised = false;
    std::string m_kind;
    std::string m_instanceId;
    uint32_t m_flags = 0;
    int64_t m_playlistPosition = -1;
    uint64_t m_journalPosition = 0;
    bool m_stoppedForUpdateSent = false;
    std::unique_ptr<CHttpSession> m_http;
    IAsyncRequest* m_requests[SLOT_COUNT] = {};
    std::string m_locationInstanceId;
};
