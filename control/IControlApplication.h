#pragma once
// What the control server needs from the application that owns it. The player side implements
// it, so the control server never depends on the player.
#include "JSONValue.h"

#include <string>

class IControlApplication {
public:
    // The program version text sent in INIT.
    virtual std::string GetVersionText() = 0;
    // The instance list as a JSON array, with "is_current" on the instance `markedId`.
    virtual JSONValue GetInstanceListJson(const std::string& markedId) = 0;
    // The instance that new clients are bound to.
    virtual std::string GetCurrentInstanceId() = 0;

protected:
    virtual ~IControlApplication() = default;
};
