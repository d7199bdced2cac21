// Live stream decoder speed. Prints "name: ratio (ours X, reference Y)" lines:
// - decode CPU time of a stream fed in websocket-sized pieces against the ffmpeg CLI decoding
//   the same bytes from a pipe to the null muxer;
// - the longest the mixer's thread waits for a chunk while the main loop feeds and decodes,
//   against the 26 ms that one chunk of 1152 samples plays at 44.1 kHz; and, for scale, the
//   longest single Feed, which is what that wait would be if decoding ran under the lock.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decode/CStreamDecoder.h"
#include "ffmpeg/DecoderLog.h"

namespace {
int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double ChildCpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Feeds the whole stream in pieces of `piece` bytes and takes every chunk; returns seconds of PCM.
double DecodeStream(const std::vector<uint8_t>& bytes, const char* format, size_t piece) {
    CStreamDecoder d;
    if (!d.Open(44100, format)) return 0;
    std::vector<uint8_t> chunk(static_cast<size_t>(d.ChunkBytes()));
    size_t chunks = 0, received = 0;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t n = std::min(piece, bytes.size() - at);
        received += n;
        d.Feed(bytes.data() + at, n, received > CStreamDecoder::kInputBlockSize);
        while (d.BufferedMs() > 600 && d.NextChunk(chunk.data())) ++chunks;
    }
    d.Stop();
    while (d.NextChunk(chunk.data())) ++chunks;
    return chunks * 1152.0 / 44100.0;
}

void BenchDecode(const std::string& dir, const char* format, const char* encode) {
    std::string wav = dir + "/long.wav", stream = dir + "/long." + format;
    if (Shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 300 sine 440 sine 660 vol 0.5") != 0 ||
        Shell("ffmpeg -nostdin -v error -y -i '" + wav + "' " + encode + " '" + stream + "'") != 0) {
        std::printf("stream_decode_%s: skipped (no sox/ffmpeg)\n", format);
        return;
    }
    std::vector<uint8_t> bytes = ReadAll(stream);
    double best = 1e30, bestRef = 1e30, seconds = 0;
    for (int round = 0; round < 3; ++round) {
        double c0 = ChildCpuSeconds();
        Shell("cat '" + stream + "' | ffmpeg -nostdin -v error -f " + format + " -i - -f null -");
        bestRef = std::min(bestRef, ChildCpuSeconds() - c0);
        double t0 = CpuSeconds();
        seconds = DecodeStream(bytes, format, 1400);
        best = std::min(best, CpuSeconds() - t0);
    }
    std::printf("stream_decode_cpu_%s_over_ffmpeg_cli: %.3f (ours %.3f s CPU, reference %.3f s CPU; %.0f s of audio)\n",
                format, best / bestRef, best, bestRef, seconds);
}

// The main loop feeds in real-time-sized pieces while the mixer's thread takes chunks under
// the live socket's lock; the decoder's own chunk lock is the only one both touch.
void BenchLockHold(const std::string& dir) {
    std::string stream = dir + "/long.mp3";
    std::vector<uint8_t> bytes = ReadAll(stream);
    if (bytes.empty()) return;
    CStreamDecoder d;
    if (!d.Open(44100, "mp3")) return;
    std::mutex socketLock;
    std::atomic<bool> done{false};
    double worstFeed = 0;
    std::thread feeder([&] {
        size_t received = 0;
        for (size_t at = 0; at < bytes.size(); at += 1400) {
            while (d.BufferedMs() > 1500) std::this_thread::yield();
            size_t n = std::min<size_t>(1400, bytes.size() - at);
            received += n;
            double t0 = Now();
            d.Feed(bytes.data() + at, n, received > CStreamDecoder::kInputBlockSize);
            worstFeed = std::max(worstFeed, Now() - t0);
        }
        done = true;
    });
    std::vector<uint8_t> chunk(static_cast<size_t>(d.ChunkBytes()));
    double worstTake = 0;
    while (!done.load()) {
        double t0 = Now();
        {
            std::lock_guard<std::mutex> lock(socketLock);
            d.NextChunk(chunk.data());
        }
        worstTake = std::max(worstTake, Now() - t0);
        std::this_thread::yield();
    }
    feeder.join();
    const double period = 1152.0 / 44100.0;
    std::printf("stream_worst_chunk_wait_over_chunk_period: %.4f (ours %.3f ms, reference %.3f ms)\n",
                worstTake / period, worstTake * 1000, period * 1000);
    std::printf("stream_worst_feed_over_chunk_period: %.4f (ours %.3f ms, reference %.3f ms)\n", worstFeed / period,
                worstFeed * 1000, period * 1000);
}
}  // namespace

int main() {
    char templ[] = "/tmp/md_bench_stream_XXXXXX";
    const char* dir = mkdtemp(templ);
    if (!dir) return 1;
    SetDecoderLogLevel(EDecoderLogLevel::Errors);
    BenchDecode(dir, "ogg", "-c:a libvorbis -q:a 5");
    BenchDecode(dir, "mp3", "-c:a libmp3lame -b:a 192k");
    BenchLockHold(dir);
    Shell(std::string("rm -rf '") + dir + "'");
    return 0;
}
