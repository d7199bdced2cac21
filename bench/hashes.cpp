// Throughput of our MD5 and SHA-256 against OpenSSL's EVP digests, measured in the same run.
// A message of 16 MiB is hashed in 4 MiB updates, as update packages are checked.
//  md5:             ours ÷ reference throughput
//  sha256:          ours ÷ reference
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/CMD5.h"
#include "crypto/CSHA256.h"

namespace {

// Updates are 4 MiB (4 << 20 bytes) and the message is four of them, 16 MiB, so each hashing loop
// below makes exactly four Update calls.
const size_t kChunk = size_t(4) << 20;
const size_t kMessage = 4 * kChunk;

// Built once, on the first call, with a fixed seed, so every benchmark hashes the same bytes; each
// byte is the low 8 bits of one generator output.
const std::vector<uint8_t>& Message() {
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kMessage);
        std::mt19937 rng(12345);
        for (uint8_t& b : d) b = uint8_t(rng());
        return d;
    }();
    return data;
}

void OursMd5(benchmark::State& state) {
    const std::vector<uint8_t>& data = Message();
    for (auto _ : state) {
        CMD5 md5;
        for (size_t pos = 0; pos < data.size(); pos += kChunk) md5.Update(data.data() + pos, kChunk);
        md5.Finalize();
        // DoNotOptimize on one digest byte keeps the hash from being discarded.
        benchmark::DoNotOptimize(md5.Digest()[0]);
    }
    // Bytes per iteration make the library report a bytes_per_second counter, which CRatioReporter
    // reads.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage));
}

void OursSha256(benchmark::State& state) {
    const std::vector<uint8_t>& data = Message();
    for (auto _ : state) {
        CSHA256 sha;
        for (size_t pos = 0; pos < data.size(); pos += kChunk) sha.Update(data.data() + pos, kChunk);
        benchmark::DoNotOptimize(sha.Final()[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage));
}

void Reference(benchmark::State& state, const EVP_MD* md) {
    const std::vector<uint8_t>& data = Message();
    // One context is made outside the timed loop and reinitialized in each iteration, so its
    // allocation is not timed.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestInit_ex(ctx, md, nullptr);
        for (size_t pos = 0; pos < data.size(); pos += kChunk) EVP_DigestUpdate(ctx, data.data() + pos, kChunk);
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out[0]);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage));
}

void ReferenceMd5(benchmark::State& state) { Reference(state, EVP_md5()); }
void ReferenceSha256(benchmark::State& state) { Reference(state, EVP_sha256()); }

// Keeps the console output and remembers each benchmark's throughput in MB/s.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    // Records bytes_per_second ÷ 1e6 under each benchmark name before passing the runs on to the
    // normal console output.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) m_throughput[run.benchmark_name()] = it->second.value / 1e6;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatio(const char* name, const std::string& ours, const std::string& reference) const {
        auto o = m_throughput.find(ours);
        auto r = m_throughput.find(reference);
        // Prints nothing when either benchmark did not run, for example when it was filtered out,
        // or when the reference rate is not positive.
        if (o == m_throughput.end() || r == m_throughput.end() || r->second <= 0) return;
        printf("%s: %.3f (ours %.0f MB/s, reference %.0f MB/s)\n", name, o->second / r->second, o->second, r->second);
    }

private:
    std::map<std::string, double> m_throughput;
};

}  // namespace

BENCHMARK(OursMd5)->Unit(benchmark::kMillisecond);
BENCHMARK(ReferenceMd5)->Unit(benchmark::kMillisecond);
BENCHMARK(OursSha256)->Unit(benchmark::kMillisecond);
BENCHMARK(ReferenceSha256)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Generating the 16 MiB before the runs keeps that cost out of the first benchmark's timing.
    Message();
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Flushing first puts the ratio lines after the console report.
    fflush(stdout);
    reporter.PrintRatio("md5", "OursMd5", "ReferenceMd5");
    reporter.PrintRatio("sha256", "OursSha256", "ReferenceSha256");
    benchmark::Shutdown();
    return 0;
}
