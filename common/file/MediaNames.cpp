/*
 * Checks media names from the content server segment by segment and turns names into URL paths.
 * IsSafeMediaName walks the "/"-separated segments in one pass, while MediaNameToUrlPath
 * percent-encodes each byte but keeps "/" so the segments stay apart.
 */
#include "file/MediaNames.h"

bool IsSafeMediaName(const std::string& name) {
    if (name.empty() || name.size() > kMaxMediaNameLength) return false;
    size_t start = 0;
    while (true) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const size_t length = end - start;
        if (length == 0 || length > kMaxMediaSegmentLength) return false;  // also a leading "/"
        if (length == 1 && name[start] == '.') return false;
        if (length == 2 && name[start] == '.' && name[start + 1] == '.') return false;
        for (size_t i = start; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(name[i]);
            if (c < 0x20 || c == 0x7F || c == '\\') return false;
        }
        // A trailing "/" does not end the walk here: the next pass finds an empty segment, so "a/"
        // is rejected.
        if (end == name.size()) return true;
        start = end + 1;
    }
}

std::string MediaNameToUrlPath(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string path;
    // Worst case, every byte becomes three characters, plus the leading "/".
    path.reserve(name.size() * 3 + 1);
    path += '/';
    for (unsigned char c : name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            path += static_cast<char>(c);
        } else {
            path += '%';
            // High nibble then low nibble, so a space (0x20) becomes "%20".
            path += kHex[c >> 4];
            path += kHex[c & 0x0F];
        }
    }
    return path;
}
