// URL helpers and media names: every text from the server that becomes a URL or a path.
#include <cstdint>
#include <string>

#include "file/MediaNames.h"
#include "http/UrlHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string encoded = URLEncode(text);
    if (URLDecode(encoded) != text) __builtin_trap();  // encoding loses nothing
    URLDecode(text);
    char buffer[64];
    URLEncodeInto(text, buffer, sizeof buffer);
    GetURLHost(text);
    GetURLPath(text);
    std::string scheme, host, path;
    int port = 0;
    SplitURL(text, scheme, host, port, path);
    ParseHTTPDate(text);
    if (IsSafeMediaName(text)) MediaNameToUrlPath(text);
    return 0;
}
