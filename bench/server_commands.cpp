// Server commands.
//  restart_updater_block: how long the main loop is held by "restart_updater", against the
//                         stand-in updater's own run time for its two runs.
//  log_upload_body: building the 10 MiB upload body (URL-encoding), against reading the file.
#include <chrono>
#include <cstdio>

#include "../tests/support/TestProcess.h"
#include "account/CServerCommands.h"
#include "http/CHttpSession.h"
#include "http/UrlHelpers.h"
#include "log/CLogger.h"
#include "platform/process/PlatformSpawn.h"

namespace {
double Ms(std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}
}  // namespace

int main() {
    std::string dir = MakeTempDir("bench-cmds");
    (void)system(("mkdir -p '" + dir + "/updater'").c_str());
    std::string updater = dir + "/updater/updater";
    // The updater is a shell script that only sleeps 0.2 s, so the stop and start runs below take
    // about 0.4 s together.
    WriteWholeFile(updater, "#!/bin/sh\nsleep 0.2\n");
    // The script needs the execute bit to be spawned directly by path.
    chmod(updater.c_str(), 0755);

    // The reference is the same stop-then-start pair run one after the other with SpawnAndWait,
    // which is the longest the command could hold the loop if it waited for both runs.
    auto t0 = std::chrono::steady_clock::now();
    SpawnAndWait({updater, "-mode", "stop"});
    SpawnAndWait({updater, "-mode", "start"});
    double reference = Ms(t0);

    CLogger logger;
    CHttpSession session;
    CServerCommands commands(
        session, logger, [&] { return dir; }, updater);
    t0 = std::chrono::steady_clock::now();
    // Only the return of ExecuteServerCommand is timed, so a ratio near 1 means the command
    // blocked for both updater runs.
    commands.ExecuteServerCommand(ParseJSON("{\"command\":\"restart_updater\"}"));
    double ours = Ms(t0);
    printf("restart_updater_block: %.3f (ours %.1f ms, reference %.1f ms)\n", ours / reference, ours, reference);

    // One byte below kMaxLogFileSize, the largest size that stays under that limit.
    std::string content(CServerCommands::kMaxLogFileSize - 1, '\0');
    // The text cycles through the 42 bytes of the literal, including its terminating NUL;
    // characters such as '&', '=', ' ', CR and LF all need escaping, so URLEncode has real work to
    // do.
    for (size_t i = 0; i < content.size(); ++i) content[i] = "2026-12-12 13:00:00.000 [INFO] text=a&b\r\n"[i % 42];
    WriteWholeFile(dir + "/big.log", content);
    t0 = std::chrono::steady_clock::now();
    std::string read = ReadWholeFile(dir + "/big.log");
    double readMs = Ms(t0);
    t0 = std::chrono::steady_clock::now();
    std::string body = "file_name=big.log&content=" + URLEncode(read);
    double buildMs = Ms(t0);
    printf("log_upload_body: %.3f (ours %.1f ms, reference %.1f ms)\n", buildMs / readMs, buildMs, readMs);
    (void)system(("rm -rf '" + dir + "'").c_str());
    // The exit status depends on body, so the built string is used after it is timed.
    return body.empty() ? 1 : 0;
}
