#include "CommandLine.h"
#include "PlatformPaths.h"
#include "PlatformProcess.h"
#include "UpdaterEntry.h"

int main(int argc, char** argv) {
    if (!InitModulePath()) return -1;
    std::vector<std::string> args;
    args.push_back(GetModulePath());
    for (const std::string& w : GetArgumentWords(argc, argv)) args.push_back(w);
    return UpdaterMain(args);
}
