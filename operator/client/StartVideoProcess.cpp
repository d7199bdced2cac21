/*
 * Spawns the player program in the given directory, detached, in video mode; an empty directory
 * spawns nothing and yields 0.
 */
#include "client/StartVideoProcess.h"

#include "platform/fs/PlatformPaths.h"
#include "platform/process/PlatformSpawn.h"

int StartVideoProcess(const std::string& programDirectory) {
    if (programDirectory.empty()) return 0;
    return SpawnDetached({JoinPath(programDirectory, "Merrowdeck"), "--mode", "video"});
}
