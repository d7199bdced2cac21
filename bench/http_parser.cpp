// Feeds header blocks of 4 KiB, 64 KiB and 512 KiB to the HTTP parser one byte at a time.
// The per-byte cost must not grow with the block size: a parser that rescans everything it
// has collected on each call would be quadratic here. Prints the 512 KiB per-byte cost
// against the 4 KiB one measured in the same run.
#include <chrono>
#include <cstdio>
#include <string>

#include "http/CHttpParser.h"

namespace {
bool OnMessage(void* user, CHttpMessage*) {
    ++*static_cast<int*>(user);
    return true;
}

std::string MakeBlock(size_t size) {
    std::string block = "HTTP/1.1 200 OK\r\n";
    int n = 0;
    while (block.size() + 64 < size) block += "X-Filler-" + std::to_string(n++) + ": " + std::string(40, 'v') + "\r\n";
    block += "X-Last: " + std::string(size - block.size() - 12, 'z') + "\r\n\r\n";
    return block;
}

// Nanoseconds per byte, the best of several runs of at least 2 MiB each.
double PerByteNs(size_t size) {
    const std::string block = MakeBlock(size);
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        size_t fed = 0;
        auto t0 = std::chrono::steady_clock::now();
        while (fed < (size_t(2) << 20)) {
            int messages = 0;
            CHttpParser parser(1048576, 1048576, &OnMessage, &messages);
            for (char c : block) parser.Feed(&c, 1);
            if (messages != 1) {
                std::fprintf(stderr, "block of %zu bytes was not parsed\n", size);
                return -1;
            }
            fed += block.size();
        }
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        if (ns / fed < best) best = ns / fed;
    }
    return best;
}
}  // namespace

int main() {
    double small = PerByteNs(4096);
    double medium = PerByteNs(65536);
    double large = PerByteNs(524288);
    std::printf("http_parser_per_byte_64k_vs_4k: %.2f (ours %.2f ns/byte, reference %.2f ns/byte)\n", medium / small,
                medium, small);
    std::printf("http_parser_per_byte_512k_vs_4k: %.2f (ours %.2f ns/byte, reference %.2f ns/byte)\n", large / small,
                large, small);
    return large > 0 && small > 0 ? 0 : 1;
}
