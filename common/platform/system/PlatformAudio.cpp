/*
 * Keeps one static table, built on first call, mapping each SDL audio driver id to the name shown
 * to the operator.
 */
#include "platform/system/PlatformAudio.h"

const std::map<std::string, std::string>& AudioDriverNames() {
    static const std::map<std::string, std::string> names = {
        {"alsa", "SDL ALSA"},
        {"disk", "SDL Disk"},
        {"dummy", "SDL Dummy"},
        {"pipewire", "SDL PipeWire"},
        {"pulseaudio", "SDL PulseAudio"},
    };
    return names;
}
