// Cost of one log statement that reaches the disk (prefix, dated file sink, flush) against a
// raw fwrite + fflush of the same line.
//  logger_record: ours / reference time per line (target at most 1.5)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BenchRatio.h"
#include "log/CLogFile.h"
#include "log/CLogger.h"

int main() {
    char tmpl[] = "/tmp/mdbench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    const int kLines = 20000;
    const char* message = "Playlist item started: block 12, file 3f2a9c.mp3, channel 0";

    CLogger logger;
    CLogFile file;
    if (!file.Open(dir + "/logs/main_%Y-%m-%d.log", 30)) return 1;
    logger.AddRecorder(&file);
    FILE* raw = fopen((dir + "/raw.log").c_str(), "ab");
    if (!raw) return 1;
    // The same bytes the logger writes: a 24-character time, the level, the text, CRLF.
    std::string line = std::string("2024-03-05 12:00:00.123 [INFO] ") + message + "\r\n";

    double ours = 0, reference = 0;
    benchratio::BestOf(
        5,
        [&] {
            for (int i = 0; i < kLines; ++i) logger.Log(LL_INFO) << message;
        },
        [&] {
            for (int i = 0; i < kLines; ++i) {
                fwrite(line.data(), 1, line.size(), raw);
                fflush(raw);
            }
        },
        ours, reference);
    benchratio::Print("logger_record", ours / reference, ours / kLines * 1e6, reference / kLines * 1e6, "us/line");

    logger.RemoveRecorder(&file);
    fclose(raw);
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
