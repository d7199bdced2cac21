#pragma once
// Starts the video player: the Merrowdeck program of `programDirectory` (with its trailing
// separator) in video mode, detached, so it outlives nothing of ours and leaves no zombie.
// Returns its process id, or 0 when it could not be started.
#include <string>

int StartVideoProcess(const std::string& programDirectory);
