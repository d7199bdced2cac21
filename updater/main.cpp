/*
 * Builds the argument list UpdaterMain expects, with the program path first and then the
 * command-line words, and returns its exit code.
 */
#include "UpdaterEntry.h"
#include "platform/fs/PlatformPaths.h"
#include "platform/process/PlatformProcess.h"
#include "util/CommandLine.h"

int main(int argc, char** argv) {
    // GetModulePath below relies on this succeeding; otherwise the process exits with -1 before
    // any mode runs.
    if (!InitModulePath()) return -1;
    std::vector<std::string> args;
    args.push_back(GetModulePath());
    for (const std::string& w : GetArgumentWords(argc, argv)) args.push_back(w);
    return UpdaterMain(args);
}
