#pragma once
// What the live socket needs from the player instance that owns it.
#include <string>

class CAudioOutput;
class CHttpSession;
class CLogger;

class ILiveStreamResources {
public:
    virtual CLogger* GetLogger() = 0;
    // The instance's audio output, or null while it has none.
    virtual CAudioOutput* GetAudioOutput() = 0;
    // The account session that asks the server for the stream's URL; null: no such request.
    virtual CHttpSession* GetLiveSession() = 0;
    // A new URL from the server, kept in the instance's settings.
    virtual void SaveLiveUrl(const std::string& url) = 0;

protected:
    ~ILiveStreamResources() = default;
};
