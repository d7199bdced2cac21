/*
 * Turns Brevetta's own argument vector into the program to start, whose only possible argument is
 * "--minimized", and tells whether that option was given anywhere.
 */
#include "RestartCommand.h"

namespace {
const char kMinimized[] = "--minimized";
}

RestartCommand BuildRestartCommand(const std::vector<std::string>& args, const std::string& moduleDirectory,
                                   bool hidden) {
    RestartCommand command;
    // "--minimized" is an option, never the program (Brevetta started with only that option
    // falls back to the default program).
    size_t first = 1;
    while (first < args.size() && args[first] == kMinimized) ++first;
    // With {"Brevetta", "--minimized", "\"/opt/q\""} the scan stops at index 2 and the program
    // becomes /opt/q; with only the name and options it falls to the module folder.
    if (first < args.size()) {
        command.program = args[first];
        if (command.program.size() >= 2 && command.program.front() == '"' && command.program.back() == '"')
            command.program = command.program.substr(1, command.program.size() - 2);
    } else if (!moduleDirectory.empty()) {
        command.program = moduleDirectory + "Quillane";
    }
    // An argument that is empty or just two quotes also ends here, so a failed command carries no
    // arguments either.
    if (command.program.empty()) return RestartCommand();
    if (hidden) command.arguments.push_back(kMinimized);
    return command;
}

bool HasMinimizedArgument(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == kMinimized) return true;
    return false;
}
