#pragma once
// What a player instance needs of the application that holds it: the loop and HTTP driver it
// runs on, the key its stored credentials are enciphered with, the clock correction kept for
// every instance, the settings only the application has, the video manager of the video
// process, its own removal, and word of its playback (the updater waits for a quiet moment).
// Service thread only.
#include <cstdint>
#include <string>

#include "instance/IApplicationSettings.h"

class CEventLoop;
class CHttpDriver;
class CPlayerInstance;
class CVideoManager;

class IInstanceHost : public IApplicationSettings {
public:
    virtual CEventLoop& GetEventLoop() = 0;
    virtual CHttpDriver& GetHttpDriver() = 0;
    virtual const std::string& GetCredentialKey() const = 0;
    virtual void SaveTimeCorrection(int64_t correctionMs) = 0;
    // Null outside the video process.
    virtual CVideoManager* GetVideoManager() = 0;
    // An instance whose configuration vanished while paused asks to go; false when it is the
    // only one or the list without it cannot be stored (it stays then). A true answer has
    // destroyed the instance.
    virtual bool RemoveInstanceOnResume(CPlayerInstance* instance) = 0;
    // The instance started or stopped playing.
    virtual void OnPlaybackChanged() = 0;
    // A decoder of the instance found video: the video process brings its window up.
    virtual void OnVideoContent() = 0;

protected:
    ~IInstanceHost() override = default;
};
