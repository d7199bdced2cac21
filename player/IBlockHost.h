#pragma once
// What a block needs from the player instance that runs it.
#include <string>

class CLogger;
class CFileDecoder;
class CVideoWindow;
class IItemStartListener;
class IFileReloader;

class IBlockHost {
public:
    virtual CLogger* GetLogger() = 0;                      // may be null: nothing is logged
    virtual std::string GetMediaDirectory() = 0;           // ends with "/"
    virtual CFileDecoder* CreateDecoder() = 0;             // a new decoder owned by the caller
    virtual IItemStartListener* GetItemStartListener() = 0;  // may be null
    virtual IFileReloader* GetFileReloader() = 0;            // may be null
    // The instance's video window in the video process; null elsewhere.
    virtual CVideoWindow* GetVideoWindow() { return nullptr; }

protected:
    virtual ~IBlockHost() = default;
};
