// cfg.ini is read from disk, so the reader is fed through a real file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "util/CIniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/fuzz-ini-" + std::to_string(getpid()) + ".ini";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    CIniFile ini;
    ini.Load(path);
    ini.GetString("CFG", "hostname", "");
    ini.GetInt(0, "CFG", "port");
    ini.GetString("[CFG]", "base_uri", "");
    return 0;
}
