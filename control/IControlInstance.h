#pragma once
// What the control server needs from one player instance. The player implements it, so the
// control server never depends on the player. Everything runs on the service thread.
#include <cstdint>
#include <string>

#include "json/JSONValue.h"

class IControlInstance {
public:
    virtual const std::string& GetId() const = 0;
    // The state map with "mute" and "volume" filled in.
    virtual JSONValue& GetState() = 0;
    // Master volume 0..1 (clamped by the instance); the instance pushes SET_STATE.
    virtual bool SetVolume(float volume) = 0;
    virtual void SetMute(bool mute) = 0;

    // The values of a settings group, and applying them (false: refused).
    virtual JSONValue GetConfigs(const std::string& group) = 0;
    virtual bool SetConfigs(const std::string& group, const JSONValue& values) = 0;

    // Preview of a stored file; volume 0..100, type the item type, time Unix seconds (0: none).
    virtual bool TestPlay(const std::string& fileName, bool play, int volume, int type, int64_t time) = 0;
    virtual void StopTestPlay() = 0;
    virtual void OpenVideo() = 0;

    // The time-zone offset of the location, sent with the playlist view.
    virtual int64_t GetTimeOffset() = 0;
    // Appends the playlist view entries after `position` (comma-separated JSON objects) and
    // moves the position; false when nothing changed or the instance has no view.
    virtual bool BuildPlaylist(std::string& text, int64_t& position) = 0;
    // The "items" of SET_PLAYBACK_INFO, chosen and shaped for the client (a JSON array).
    virtual JSONValue GetPlaybackInfo() = 0;

    // Journal texts ("seconds:event:detail") after `position`; the position moves to the last one.
    virtual bool GetJournalRecords(uint64_t& position, JSONValue& records) = 0;
    // The sequence number of the newest journal record.
    virtual uint64_t GetJournalSequence() = 0;

    // The authorisation status text and the schedule synchroniser's finish time.
    virtual std::string GetAuthStatusText() = 0;
    virtual int64_t GetFinishTimestamp() = 0;

    // For the administrator session: base URL, login path and the account's identity.
    virtual std::string GetServerUrl() = 0;
    virtual std::string GetLoginUri() = 0;
    virtual std::string GetAccountIdentity() = 0;

protected:
    virtual ~IControlInstance() = default;
};
