// Throughput of the scrambled media file against the plain file object on the same data:
// 64 MiB written and read back in 4 KiB chunks, as downloads write and decoders read.
//  scrambled_write, scrambled_read: ours / reference throughput (target at least 0.5)
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "crypto/CFileEncryptor.h"
#include "file/CppFile.h"

namespace {
const size_t kTotal = size_t(64) << 20;
const size_t kChunk = 4096;

template <class File>
void WriteAll(File& f, const std::vector<char>& data) {
    // kTotal is an exact multiple of kChunk (16384 chunks of 4096), so every Write is a full chunk
    // and none reads past the end of data.
    for (size_t pos = 0; pos < data.size(); pos += kChunk) f.Write(data.data() + pos, kChunk);
    // Flush runs inside the timed lambda, so bytes still held in a buffer are counted in the write
    // time.
    f.Flush();
}

template <class File>
size_t ReadAll(File& f, std::vector<char>& buf) {
    // Reads until Read returns 0; main compares the sum with kTotal.
    size_t total = 0, n;
    while ((n = f.Read(buf.data(), kChunk)) > 0) total += n;
    return total;
}
}  // namespace

int main() {
    char tmpl[] = "/tmp/mdbench.XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so dir names a fresh directory that only this
    // run uses.
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    std::string plainPath = dir + "/plain", scrambledPath = dir + "/scrambled";
    std::vector<char> data(kTotal), buf(kChunk);
    // A fixed seed gives the same 64 MiB of random bytes on every run, so results from different
    // runs time identical data.
    std::mt19937 rng(7);
    for (char& c : data) c = static_cast<char>(rng());
    const std::string key = "b#7Qz!p0;Lm_A2x0";

    double ours = 0, reference = 0;
    benchratio::BestOf(
        5,
        [&] {
            CFileEncryptor f;
            f.OpenWrite(scrambledPath, key);
            WriteAll(f, data);
        },
        [&] {
            CppFile f;
            f.Open(plainPath, "w+b");
            WriteAll(f, data);
        },
        ours, reference);
    double mib = double(kTotal) / (1 << 20);
    // The ratio is reference time over our time, which equals our throughput over the plain
    // file's, so higher is better.
    benchratio::Print("scrambled_write", reference / ours, mib / ours, mib / reference, "MiB/s");

    size_t sizes[2] = {0, 0};
    benchratio::BestOf(
        5,
        [&] {
            CFileEncryptor f;
            f.OpenRead(scrambledPath, key);
            sizes[0] = ReadAll(f, buf);
        },
        [&] {
            CppFile f;
            f.Open(plainPath, "rb");
            sizes[1] = ReadAll(f, buf);
        },
        ours, reference);
    benchratio::Print("scrambled_read", reference / ours, mib / ours, mib / reference, "MiB/s");

    unlink(plainPath.c_str());
    unlink(scrambledPath.c_str());
    rmdir(dir.c_str());
    // Exits 1 unless both reads returned exactly kTotal bytes.
    return sizes[0] == kTotal && sizes[1] == kTotal ? 0 : 1;
}
