// The live stream decoder's two threads under ThreadSanitizer (scripts/tsan.sh runs "Tsan"):
// the main loop feeding and decoding, the mixer taking chunks under the live socket's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "MediaTestSupport.h"
#include "decode/CStreamDecoder.h"

namespace {
TEST(StreamDecoderTsan, FeedingThreadAgainstChunkConsumer) {
    CTempDir dir;
    std::string wav = dir.File("tone.wav"), mp3 = dir.File("tone.mp3"), ref = dir.File("ref.raw");
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 4 sine 440 vol 0.5"), 0);
    ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i '" + wav + "' -c:a libmp3lame -b:a 128k '" + mp3 + "'"), 0);
    ASSERT_EQ(
        Shell("cat '" + mp3 + "' | ffmpeg -nostdin -v error -y -f mp3 -i - -f s16le -ac 2 -ar 44100 '" + ref + "'"), 0);
    const std::vector<uint8_t> bytes = ReadAll(mp3);
    const std::vector<int16_t> reference = ToSamples(ReadAll(ref));

    CStreamDecoder decoder;
    ASSERT_TRUE(decoder.Open(44100, "mp3"));
    // The live socket's lock: the consumer holds it while it takes chunks; the feeder does not
    // need it, since only the main loop creates and destroys the decoder.
    std::mutex socketLock;
    std::atomic<bool> fed{false};
    std::atomic<int> refused{0};
    std::thread feeder([&] {
        std::mt19937 rng(3);
        size_t at = 0;
        while (at < bytes.size()) {
            // Stay within the chunk ring as a real-time stream would.
            while (decoder.BufferedMs() > 1500) std::this_thread::yield();
            size_t n = std::min<size_t>(1 + rng() % 3000, bytes.size() - at);
            if (!decoder.Feed(bytes.data() + at, n, at + n > CStreamDecoder::kInputBlockSize) && decoder.IsInputOpen())
                ++refused;
            at += n;
        }
        decoder.Stop();
        fed = true;
    });
    std::vector<uint8_t> pcm, chunk(static_cast<size_t>(decoder.ChunkBytes()));
    for (;;) {
        bool done = fed.load();
        bool got;
        {
            std::lock_guard<std::mutex> lock(socketLock);
            got = decoder.NextChunk(chunk.data());
        }
        if (got)
            pcm.insert(pcm.end(), chunk.begin(), chunk.end());
        else if (done)
            break;
        else
            std::this_thread::yield();
    }
    feeder.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(decoder.DroppedBytes(), 0u);
    std::vector<int16_t> samples = ToSamples(pcm);
    // The consumer may outrun the feeder: each time the ring runs dry a partial chunk is padded.
    EXPECT_GE(samples.size() / 2 + 1152, reference.size() / 2);
    ToneStats got = MeasureTone(samples, 44100), want = MeasureTone(reference, 44100);
    EXPECT_NEAR(got.frequency, want.frequency, 5.0);
    EXPECT_NEAR(Db(got.rms / want.rms), 0.0, 0.5);
}
}  // namespace
