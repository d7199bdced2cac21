/*
 * Builds the machine id by appending the executable file system's id to the compile-time
 * architecture number.
 */
#include "platform/system/PlatformMachine.h"

#include <sys/statvfs.h>

#include "platform/fs/PlatformPaths.h"

unsigned GetArchitectureNumber() {
#if defined(__x86_64__)
    return 9;
#elif defined(__aarch64__)
    return 12;
#elif defined(__i386__)
    return 0;
#elif defined(__arm__)
    return 5;
#else
    return 0xFFFF;  // unknown
#endif
}

std::string GetMachineId() {
    std::string id = std::to_string(GetArchitectureNumber());
    std::string exe = GetModulePath();
    struct statvfs vfs;
    // Example: x86-64 with f_fsid 2049 gives "92049"; no module path, a failing statvfs or an id
    // of 0 gives just "9".
    if (exe.empty() || statvfs(exe.c_str(), &vfs) != 0 || vfs.f_fsid == 0) return id;
    return id + std::to_string(static_cast<unsigned long>(vfs.f_fsid));
}
