#pragma once
// What the "gettime" job needs from the player instance whose clock it keeps in step with the
// server: its log and session, and where each accepted answer goes (the zone's offset and name,
// the clock's correction). Service thread only.
#include <cstdint>
#include <string>

class CHttpSession;
class CLogger;

class IServerTimeContext {
public:
    virtual CLogger* GetLogger() = 0;  // may be null: nothing is logged
    virtual CHttpSession& GetSession() = 0;
    // The zone's name as last stored ("" while the server has not named one).
    virtual const std::string& GetTimezone() const = 0;
    virtual void SetTimeOffset(int64_t offsetSec) = 0;
    virtual void SetTimezone(const std::string& zone) = 0;
    // A reply was accepted in this run (age-based clean-up waits for that).
    virtual void SetServerTimeConfirmed() = 0;
    // The clock's new correction in milliseconds, kept for the next start.
    virtual void SaveTimeCorrection(int64_t correctionMs) = 0;

protected:
    virtual ~IServerTimeContext() = default;
};
