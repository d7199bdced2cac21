#pragma once
// What the schedule synchroniser needs from the player instance it keeps in step with the
// server: what its "gettime" job needs, the instance's journal, and its state map (the
// "downloadID" of the schedule being downloaded). Service thread only.
#include <string>

#include "sync/IServerTimeContext.h"

class CEventJournal;

class IScheduleSyncContext : public IServerTimeContext {
public:
    virtual CEventJournal& GetJournal() = 0;
    // Sets one key of the instance's state map and pushes the map to its clients.
    virtual void SetState(const std::string& key, const std::string& value) = 0;
    // Whether requests may go to the server now: not before the start-up login has its answer,
    // and not without a login or a token. The instance wakes the synchroniser when that changes.
    virtual bool CanAskServer() { return true; }

protected:
    ~IScheduleSyncContext() override = default;
};
