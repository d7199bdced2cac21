#pragma once
#include <string>

// Makes one database file readable and writable for every user, so the video process (which
// runs as the desktop user) can open it. Its SQLite side files get the same; its folder becomes
// a+rwx with the sticky bit only when it is not already writable for all, since SQLite creates
// the journal beside the file. Folders are refused: this never applies to a whole tree.
// Logs what it changed; false for an empty path, a folder or a failing change.
bool GrantEveryoneAccess(const std::string& path);
