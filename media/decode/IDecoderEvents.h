#pragma once
// What a file decoder needs from the player instance it plays for. The instance outlives
// its decoders: it destroys everything that holds one (preview, blocks, tracker, sound
// output, window) before itself. A decoder may have no owner (the "--play" sound check):
// then it logs through g_pLogger and records no journal events.
#include <string>

class CLogger;

class IDecoderEvents {
public:
    virtual CLogger* GetLogger() = 0;
    // Adds one event to the owner's journal; called from decoder threads.
    virtual void AddJournalEvent(const std::string& event, const std::string& detail) = 0;
    // The current content has a video stream.
    virtual void SetVideoContent(bool hasVideo) = 0;

protected:
    ~IDecoderEvents() = default;
};
