#pragma once
// What a video window needs from the player instance it shows: its log, whether its
// content has video (ShowsVideo), and its saved "video" settings.
class CLogger;

class IVideoWindowSettings {
public:
    virtual CLogger* GetVideoLogger() = 0;
    virtual bool ShowsVideo() const = 0;
    // "display_index" and "fullscreen" of the instance's "video" settings.
    virtual void LoadVideoSettings(int& displayIndex, bool& fullscreen) = 0;
    virtual void SaveVideoSettings(int displayIndex, bool fullscreen) = 0;

protected:
    ~IVideoWindowSettings() = default;
};
