/*
 * Spawns the folder's video program detached in video mode; an empty folder spawns nothing and
 * returns 0.
 */
#include "StartVideoProcess.h"

#include "PlatformPaths.h"
#include "PlatformSpawn.h"

int StartVideoProcess(const std::string& programDirectory) {
    if (programDirectory.empty()) return 0;
    return SpawnDetached({JoinPath(programDirectory, "Merrowdeck"), "--mode", "video"});
}
