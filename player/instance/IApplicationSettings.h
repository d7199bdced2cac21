#pragma once
// What an instance's settings groups reach of the application that runs it: the sound devices
// and drivers it can offer, and the updater's settings, which are the application's (one
// updater serves every instance). Service thread only.
#include "json/JSONValue.h"

class IApplicationSettings {
public:
    // GET_CONFIGS "audio_device": device names and driver display names, as JSON arrays.
    virtual JSONValue GetAudioDeviceNames() const = 0;
    virtual JSONValue GetAudioDrivers() const = 0;
    virtual JSONValue GetUpdateSettings() = 0;
    // False when the settings could not be stored.
    virtual bool SetUpdateSettings(const JSONValue& settings) = 0;

protected:
    virtual ~IApplicationSettings() = default;
};
