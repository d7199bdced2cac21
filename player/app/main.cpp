/*
 * Builds the argument list with this executable's own path first, then the split command-line
 * words, and returns RunMain's exit code.
 */
#include "app/ProgramEntry.h"
#include "platform/fs/PlatformPaths.h"
#include "platform/process/PlatformProcess.h"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    std::string self = GetModulePath();
    if (self.empty()) return -1;
    args.push_back(self);
    for (const std::string& w : GetArgumentWords(argc, argv)) args.push_back(w);
    return RunMain(args);
}
