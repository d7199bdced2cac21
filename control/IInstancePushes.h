#pragma once
// What a player instance tells the local control clients. The control server implements
// it; an instance without one (tests, a server not yet created) pushes nothing.
#include <cstdint>
#include <string>

#include "json/JSONValue.h"

class IInstancePushes {
public:
    virtual void PushAuthStatus(const std::string& instanceId, const std::string& status,
                                const std::string& description) = 0;
    virtual void PushTitle(const std::string& instanceId, const std::string& name, const std::string& group,
                           const std::string& project) = 0;
    virtual void PushState(const std::string& instanceId, const JSONValue& state) = 0;
    // New journal records exist; the server sends each subscriber what it has not seen.
    virtual void PushJournal(const std::string& instanceId) = 0;
    // The "account" settings go to every client before an "OK" result.
    virtual void PushLoginResult(const std::string& instanceId, const std::string& code,
                                 const std::string& description) = 0;
    // The instance started or stopped playing (SET_PLAYBACK to the updater clients).
    virtual void PushPlayback(const std::string& /*instanceId*/, bool /*playing*/) {}
    // Preview position (ms) and length, or its end.
    virtual void PushTestPlayback(const std::string& instanceId, int64_t position, int64_t length) = 0;
    virtual void PushTestPlaybackStop(const std::string& instanceId) = 0;
    // The instance needs the separate video process.
    virtual void PushStartVideo(const std::string& instanceId) = 0;
    // A pause ends the video process: the next video content announces it again.
    virtual void ForgetStartVideo() {}

protected:
    virtual ~IInstancePushes() = default;
};
