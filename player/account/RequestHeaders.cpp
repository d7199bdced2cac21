#include "RequestHeaders.h"

#include "CMD5.h"
#include "PlatformMachine.h"
#include "PlatformVersion.h"

std::string GetHardwareHash() {
    std::string id = GetMachineId();
    if (id.empty()) return std::string();
    return MD5Hex("rTbnoqsKaWzHe-u" + id);
}

std::string GetProgramVersion() { return GetFileVersionString(); }
