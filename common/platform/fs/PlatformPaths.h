#pragma once
// Where the program and its data live. The only place that knows the Linux layout.
#include <string>

// Full path of the running executable ("" when it cannot be read).
std::string GetModulePath();
// Directory of the running executable, with a trailing "/" ("" when unknown).
std::string GetModuleDirectory();
// The target of a /proc/<pid>/exe link, without the " (deleted)" tail that a replaced or
// removed binary gets; "" when it cannot be read.
std::string ReadExecutableLink(const std::string& link);
// Reads the executable's path once at start-up (before any thread exists) and keeps it;
// false when /proc/self/exe cannot be read. Later GetModulePath calls use the kept copy.
bool InitModulePath();
// File name of the running executable ("" when unknown).
std::string GetModuleFileName();
// The common application-data folder: $PROGRAMDATA when set and non-empty, else /var/lib.
std::string GetCommonAppDataPath();
// The common folder joined with `subfolder`, the directory tree created; "" on failure.
std::string GetCommonAppDataPath(const std::string& subfolder);
// Paths accept "/" and "\\" as separators when read, and are written with "/".
// JoinPath: `b` when `a` is empty; otherwise exactly one separator between the two.
std::string JoinPath(const std::string& a, const std::string& b);
// The text before the last separator: "." when there is none, "/" when it is the first character.
std::string DirName(const std::string& path);
// The text after the last separator (the whole path when there is none).
std::string BaseName(const std::string& path);
// Turns the Windows separators of built-in relative paths ("logs\\main.log") into "/".
std::string ToNativeSeparators(std::string path);
// True when `path` names its place from the root of the file system, not from a working folder.
bool IsAbsolutePath(const std::string& path);
// Where the Windows code wrote backslashes: the native separator.
inline std::string ToBackslashes(const std::string& path) { return ToNativeSeparators(path); }
// Creates the directory and its missing parents (one trailing separator is ignored); true
// when it exists as a directory afterwards. False for an empty path or a failed creation.
bool CreateDirectoryTree(const std::string& path);
// Removes a directory only when it is empty (never recursive); true when it is gone.
bool RemoveEmptyDirectory(const std::string& path);
