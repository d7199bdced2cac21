/*
 * Writes a desktop entry into the user's autostart folder. GetAutostartEntryPath finds the file
 * and FormatAutostartCommand builds its Exec line. SetAutostartEntry compares the new text with
 * what is there and replaces the file through a temporary one only when the two differ.
 */
#include "platform/desktop/PlatformAutostart.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/fs/PlatformPaths.h"

namespace {
std::string ReadSmallFile(const std::string& path, bool* ok) {
    *ok = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    *ok = n == 0;
    return text;
}

// Writes beside the target and renames, so a session starting meanwhile never reads half a file.
int WriteReplacing(const std::string& path, const std::string& text) {
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes would repeat forever, so it counts as EIO.
            int err = n < 0 ? errno : EIO;
            close(fd);
            unlink(temp.c_str());
            return err;
        }
        done += static_cast<size_t>(n);
    }
    // fsync runs before rename, so the contents are on disk before the name points at them.
    if (fsync(fd) != 0 || close(fd) != 0) {
        int err = errno;
        unlink(temp.c_str());
        return err;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(temp.c_str());
        return err;
    }
    return 0;
}
}  // namespace

std::string GetAutostartEntryPath(const std::string& name) {
    const char* config = getenv("XDG_CONFIG_HOME");
    std::string base;
    // XDG_CONFIG_HOME counts only when it is absolute. Otherwise HOME=/home/u with name "app"
    // gives /home/u/.config/autostart/app.desktop.
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = getenv("HOME");
        if (!home || !*home) return std::string();
        base = JoinPath(home, ".config");
    }
    return JoinPath(JoinPath(base, "autostart"), name + ".desktop");
}

std::string FormatAutostartCommand(const std::string& program, const std::string& arguments) {
    // Inside the quotes, '"', '`', '$' and '\' are escaped with a backslash; then the value as
    // a whole escapes its backslashes once more.
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\";
            quoted += c;
        } else if (c == '\\') {
            // One backslash becomes four: two for the quoted string, then doubled again for the
            // value.
            quoted += "\\\\\\\\";
        } else {
            quoted += c;
        }
    }
    quoted += "\"";
    return arguments.empty() ? quoted : quoted + " " + arguments;
}

int SetAutostartEntry(const std::string& name, const std::string& program, const std::string& arguments) {
    std::string path = GetAutostartEntryPath(name);
    if (path.empty()) return ENOENT;
    if (!CreateDirectoryTree(DirName(path))) return errno ? errno : EACCES;
    std::string text = "[Desktop Entry]\nType=Application\nName=" + name +
                       "\nExec=" + FormatAutostartCommand(program, arguments) +
                       "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    bool ok = false;
    // Equal text that was read in full means nothing needs to change; a file that was only partly
    // read is rewritten.
    if (ReadSmallFile(path, &ok) == text && ok) return 0;
    return WriteReplacing(path, text);
}
