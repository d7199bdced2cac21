/*
 * Parses the first three numbers of the uname release: "6.1.0-13-amd64" gives "linux6.1.0 0", and
 * a failing uname gives "linux0.0.0 0".
 */
#include "platform/system/PlatformSystemVersion.h"

#include <sys/utsname.h>

#include <cstdio>

std::string GetSystemVersion() {
    struct utsname u;
    unsigned major = 0, minor = 0, patch = 0;
    if (uname(&u) == 0) sscanf(u.release, "%u.%u.%u", &major, &minor, &patch);
    return "linux" + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + " 0";
}
