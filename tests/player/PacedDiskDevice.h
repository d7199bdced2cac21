#pragma once
// SDL's "disk" audio driver for tests whose device thread must mix beside the service thread
// (the ThreadSanitizer selections): the capture goes to `capture`, the driver sleeps 5 ms per
// buffer, and the audio system starts afresh on that driver. The delay goes with the object,
// so later tests in the same process pace the disk driver by its own default.
#include <cstdlib>
#include <string>

#include "sound/AudioSystem.h"

struct PacedDiskDevice {
    explicit PacedDiskDevice(const std::string& capture) {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "5", 1);
        QuitAudio();
        InitAudio(nullptr, "SDL Disk");
    }
    ~PacedDiskDevice() { unsetenv("SDL_DISKAUDIODELAY"); }
    PacedDiskDevice(const PacedDiskDevice&) = delete;
    PacedDiskDevice& operator=(const PacedDiskDevice&) = delete;
};
