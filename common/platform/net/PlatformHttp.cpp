/*
 * Reads the CA bundle path from the environment, where the first non-empty variable wins, and
 * ignores SIGPIPE for the whole process.
 */
#include "platform/net/PlatformHttp.h"

#include <csignal>
#include <cstdlib>

std::string GetCABundleFromEnvironment() {
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return std::string();
}

void IgnoreBrokenPipeSignal() { std::signal(SIGPIPE, SIG_IGN); }
