#pragma once
// Starting a desktop program with the user's session: a desktop entry in the user's autostart
// folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart).
#include <string>

// The desktop entry's path for `name` ("" when neither XDG_CONFIG_HOME nor HOME is set).
std::string GetAutostartEntryPath(const std::string& name);
// The Exec value that runs `program` (quoted, so blanks and quotes in the path are safe)
// followed by `arguments` as they stand.
std::string FormatAutostartCommand(const std::string& program, const std::string& arguments);
// Writes the entry that runs `program` with `arguments` when the session starts. A file that
// already holds exactly this entry is left untouched. Returns 0, or an errno-style code.
int SetAutostartEntry(const std::string& name, const std::string& program, const std::string& arguments);
