#pragma once
// Where the program and its data live. The only place that knows the Linux layout.
#include <string>

// Full path of the running executable ("" when it cannot be read).
std::string GetModulePath();
// Directory of the running executable, with a trailing "/" ("" when unknown).
std::string GetModuleDirectory();
// The common application-data folder: $PROGRAMDATA when set and non-empty, else /var/lib.
std::string GetCommonAppDataPath();
// Joins two path pieces with exactly one "/" between them.
std::string JoinPath(const std::string& a, const std::string& b);
// Turns the Windows separators of built-in relative paths ("logs\\main.log") into "/".
std::string ToNativeSeparators(std::string path);
// Creates the directory and its missing parents; true when it exists afterwards.
bool CreateDirectoryTree(const std::string& path);
// Removes a directory only when it is empty (never recursive); true when it is gone.
bool RemoveEmptyDirectory(const std::string& path);
