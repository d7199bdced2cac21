/*
 * Provides the helpers the service, registry and event log code build on. Escape and Unescape keep
 * a value on one line. ReadWholeFile and WriteFileAtomic move whole files, and ReadFields and
 * FormatFields turn "key=value" lines into a sorted map and back. FieldNumber and FieldText read
 * single fields with defaults, IsSafeName screens names that become path parts, and ErrnoToWin32
 * turns an errno into the codes callers return.
 */
#include "platform/service/PlatformRecordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash as the last character has nothing after it, so it falls to the else branch
        // and is copied unchanged; "\x" becomes "x".
        if (text[i] == '\\' && i + 1 < text.size()) {
            char n = text[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        // Interrupted reads are retried; end of file or any other error ends the loop, and the
        // text read so far still counts as success.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Write to a temporary name and rename, so a reader never sees half a file.
bool WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode) {
    std::string tmp = path + ".XXXXXX";
    // mkostemp rewrites the six X's in place, so tmp is passed as a writable buffer; the name sits
    // in the target's own folder, which lets the later rename replace the target in one step.
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // A failed close can mean the data never reached the file, so it fails the whole write and the
    // temporary file is unlinked.
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

bool ReadFields(const std::string& path, TFields& fields) {
    std::string text;
    if (!ReadWholeFile(path, text)) return false;
    fields.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline is still read, because end falls back to the text's size.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        size_t eq = line.find('=');
        // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c"; the key itself is
        // not unescaped.
        if (eq != std::string::npos) fields[line.substr(0, eq)] = Unescape(line.substr(eq + 1));
        pos = end + 1;
    }
    return true;
}

std::string FormatFields(const TFields& fields) {
    std::string text;
    for (const auto& f : fields) text += f.first + "=" + Escape(f.second) + "\n";
    return text;
}

// A hand-edited file may hold anything: a value that is not a plain number reads as 0.
uint64_t FieldNumber(const TFields& fields, const char* key) {
    auto it = fields.find(key);
    if (it == fields.end() || it->second.empty()) return 0;
    const std::string& v = it->second;
    // Traces: "42" gives 42, "-5" gives 5 and then 2^64-5, "-" and "12a" give 0.
    size_t i = v[0] == '-' ? 1 : 0;
    if (i == v.size()) return 0;
    uint64_t n = 0;
    for (; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return 0;
        n = n * 10 + static_cast<uint64_t>(v[i] - '0');
    }
    return v[0] == '-' ? static_cast<uint64_t>(-static_cast<int64_t>(n)) : n;
}

std::string FieldText(const TFields& fields, const char* key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// Service names become folder names, and the updater passes them in: no separators, no "..".
bool IsSafeName(const std::string& name) {
    // Any two dots in a row refuse the name, so "a..b" fails as well as "..".
    if (name.empty() || name.size() > 256 || name == "." || name.find("..") != std::string::npos) return false;
    for (char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32) return false;
    return true;
}

uint32_t ErrnoToWin32(int err) {
    switch (err) {
        case ENOENT:
            return kErrorFileNotFound;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        default:
            return kErrorGenFailure;
    }
}
