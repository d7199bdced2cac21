#include "UpdateOffer.h"

#include <cctype>
#include <vector>

#include "util/StringUtils.h"

namespace {
// The leading decimal digits of a version part without its leading zeros ("" stands for 0).
// Anything after them is not part of the number, as with atoi.
std::string PartDigits(const std::string& part) {
    size_t begin = 0;
    while (begin < part.size() && part[begin] == '0') ++begin;
    size_t end = begin;
    while (end < part.size() && std::isdigit(static_cast<unsigned char>(part[end]))) ++end;
    return part.substr(begin, end - begin);
}

// True when a version part's number fits an unsigned 64-bit integer.
bool PartFits64(const std::string& part) {
    static const std::string kMax = "18446744073709551615";
    std::string digits = PartDigits(part);
    return digits.size() < kMax.size() || (digits.size() == kMax.size() && digits <= kMax);
}
}  // namespace

int CompareVersions(const std::string& a, const std::string& b) {
    if (a == b) return 0;
    std::vector<std::string> pa, pb;
    SplitString(a, ".", pa);
    SplitString(b, ".", pb);
    size_t n = pa.size() < pb.size() ? pa.size() : pb.size();
    for (size_t i = 0; i < n; ++i) {
        // Numbers of any length compare by their digits: the longer one is the greater, and
        // among equally long ones the text order is the numeric order. Nothing can overflow.
        std::string da = PartDigits(pa[i]), db = PartDigits(pb[i]);
        if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
        int d = da.compare(db);
        if (d != 0) return d < 0 ? -1 : 1;
    }
    if (pa.size() == pb.size()) return 0;
    return pa.size() < pb.size() ? -1 : 1;
}

bool ValidateOffer(const std::string& url, const std::string& hash, const std::string& version, std::string* why) {
    auto fail = [why](const char* text) {
        if (why != nullptr) *why = text;
        return false;
    };
    // Dotted decimal: digits separated by single dots, nothing else, of a sane length.
    bool digitSeen = false;
    if (version.empty() || version.size() > 64) return fail("version is not dotted decimal");
    for (size_t i = 0; i < version.size(); ++i) {
        char c = version[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digitSeen = true;
        } else if (c == '.' && digitSeen && i + 1 < version.size()) {
            digitSeen = false;
        } else {
            return fail("version is not dotted decimal");
        }
    }
    std::vector<std::string> parts;
    SplitString(version, ".", parts);
    for (const std::string& part : parts)
        if (!PartFits64(part)) return fail("version part does not fit 64 bits");
    if (hash.size() != 32) return fail("hash is not 32 hex digits");
    for (char c : hash)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return fail("hash is not 32 hex digits");
    const std::string scheme = "https://";
    if (url.size() <= scheme.size() || url.size() > 4096) return fail("URL is not https");
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return fail("URL is not https");
    for (char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return fail("URL contains blanks or control bytes");
    return true;
}
