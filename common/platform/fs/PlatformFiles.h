#pragma once
// Files and directories by UTF-8 path.
#include <cstdio>
#include <string>

// Opens a C stream; the path and mode must be valid UTF-8. The descriptor is close-on-exec.
FILE* OpenFileUtf8(const std::string& path, const std::string& mode);
// True when the file was removed.
bool DeleteFileUtf8(const std::string& path);
// True when anything exists at the path (directories count too).
bool FileExistsUtf8(const std::string& path);
// True when the path is an existing directory (a symlink to one counts).
bool IsDirectoryUtf8(const std::string& path);
// Deletes everything below `path`, then `path` itself. Symbolic links are removed, never
// followed; read-only files are deleted too. Stops at the first failure and returns false.
bool DeleteDirectoryTree(const std::string& path);
