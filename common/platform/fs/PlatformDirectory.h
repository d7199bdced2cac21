#pragma once
#include <string>
#include <vector>

// Names of the entries of a directory in the order the file system gives them;
// "." and ".." only with includeDots. False when the directory cannot be read.
bool ListDirectory(const std::string& path, bool includeDots, std::vector<std::string>& names);
// True for a regular file that is not reached through a symbolic link.
bool IsRegularFileNoLink(const std::string& path);
