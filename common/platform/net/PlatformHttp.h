#pragma once
// What the HTTP client needs from the system.
#include <string>

// The CA bundle the user points at with CURL_CA_BUNDLE, else SSL_CERT_FILE; "" when
// neither is set (libcurl then uses its built-in default).
std::string GetCABundleFromEnvironment();
// A peer that closes a TLS connection must not kill the process.
void IgnoreBrokenPipeSignal();
