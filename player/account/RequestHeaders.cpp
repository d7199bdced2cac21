/*
 * Builds the machine and program identifiers for the content server from platform queries, hashing
 * the machine id.
 */
#include "account/RequestHeaders.h"

#include "crypto/CMD5.h"
#include "platform/system/PlatformMachine.h"
#include "platform/system/PlatformVersion.h"

std::string GetHardwareHash() {
    std::string id = GetMachineId();
    // With no machine id the result is empty, not a digest of the prefix alone.
    if (id.empty()) return std::string();
    return MD5Hex("rTbnoqsKaWzHe-u" + id);
}

std::string GetProgramVersion() { return GetFileVersionString(); }
