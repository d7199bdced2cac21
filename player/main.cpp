#include "PlatformPaths.h"
#include "PlatformProcess.h"
#include "ProgramEntry.h"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    std::string self = GetModulePath();
    if (self.empty()) return -1;
    args.push_back(self);
    // Rebuild the single command-line text Windows would pass, then split it the same way.
    for (const std::string& w : SplitCommandLine(BuildCommandLine(argc, argv))) args.push_back(w);
    return RunMain(args);
}
