// The live stream decoder against streams encoded at test time by the ffmpeg CLI, fed in
// pieces the way websocket messages arrive, and compared with the CLI's own decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "MediaTestSupport.h"
#include "decode/CStreamDecoder.h"

namespace {
struct Stream {
    std::vector<uint8_t> bytes;
    // The CLI reading the same bytes as a stream: cat stream | ffmpeg -f FORMAT -i - -f s16le -ac 2 -ar 44100
    std::vector<int16_t> reference;
};

// Encodes a tone once per test program: 3 s, 440 Hz at -6 dBFS.
const Stream& TestStream(const std::string& format) {
    static std::map<std::string, std::unique_ptr<Stream>> cache;
    auto it = cache.find(format);
    if (it != cache.end()) return *it->second;
    auto stream = std::make_unique<Stream>();
    CTempDir dir;
    std::string wav = dir.File("tone.wav"), encoded = dir.File("tone." + format), ref = dir.File("ref.raw");
    std::string encode;
    if (format == "mp3") {
        Shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 3 sine 440 vol 0.5");
        encode = "-c:a libmp3lame -b:a 128k";
    } else if (format == "ogg") {
        // Mono at 48 kHz: the resampler and the channel layout conversion are on the way. At
        // this quality most pages are longer than FFmpeg's 4 KiB read block.
        Shell("sox -n -r 48000 -c 1 -b 16 '" + wav + "' synth 3 sine 440 vol 0.5");
        encode = "-c:a libvorbis -q:a 10";
    } else if (format == "aac") {
        Shell("sox -n -r 32000 -c 2 -b 16 '" + wav + "' synth 3 sine 440 vol 0.5");
        encode = "-c:a aac -b:a 128k -f adts";
    } else {
        Shell("sox -n -r 22050 -c 1 -b 16 '" + wav + "' synth 3 sine 440 vol 0.5");
        encode = "-c:a pcm_s16le";
    }
    Shell("ffmpeg -nostdin -v error -y -i '" + wav + "' " + encode + " '" + encoded + "'");
    Shell("cat '" + encoded + "' | ffmpeg -nostdin -v error -y -f " + format + " -i - -f s16le -ac 2 -ar 44100 '" +
          ref + "'");
    stream->bytes = ReadAll(encoded);
    stream->reference = ToSamples(ReadAll(ref));
    return *cache.emplace(format, std::move(stream)).first->second;
}

// Plays the part of the live socket and the mixer: feeds pieces with "ready" once more than
// one input block has arrived, takes chunks while more than `keepMs` stay buffered (a
// real-time consumer never outruns a real-time stream), and at the end stops the decoder and
// takes everything that is left.
class CStreamRun {
public:
    explicit CStreamRun(CStreamDecoder& d, int64_t keepMs = 600) : m_d(d), m_keepMs(keepMs) {
        m_chunk.resize(static_cast<size_t>(d.ChunkBytes()));
    }
    bool Feed(const uint8_t* data, size_t n) {
        m_received += n;
        bool ok = m_d.Feed(data, n, m_received > CStreamDecoder::kInputBlockSize);
        // Until the input opens, false only says that the stream could not be probed yet.
        failures += ok || !m_d.IsInputOpen() ? 0 : 1;
        while (m_d.BufferedMs() > m_keepMs && Take()) {
        }
        return ok;
    }
    void FeedAll(const std::vector<uint8_t>& bytes, const std::function<size_t(size_t)>& pieceSize) {
        size_t at = 0;
        while (at < bytes.size()) {
            size_t n = std::min(pieceSize(at), bytes.size() - at);
            Feed(bytes.data() + at, n);
            at += n;
        }
    }
    void Finish() {
        m_d.Stop();
        // A decoder stopped with a full ring goes on as the ring is emptied.
        for (;;) {
            while (Take()) {
            }
            if (m_d.IsPlayedOut() || !m_d.IsWaitingForRoom()) break;
            m_d.Decode();
        }
    }
    bool Take() {
        if (!m_d.NextChunk(m_chunk.data())) return false;
        pcm.insert(pcm.end(), m_chunk.begin(), m_chunk.end());
        ++chunks;
        return true;
    }
    std::vector<int16_t> Samples() const { return ToSamples(pcm); }

    std::vector<uint8_t> pcm;
    int chunks = 0;
    int failures = 0;

private:
    CStreamDecoder& m_d;
    int64_t m_keepMs;
    size_t m_received = 0;
    std::vector<uint8_t> m_chunk;
};

// Longest run of frames inside the tone whose left sample stays near zero: a sine at
// -6 dBFS crosses zero within a frame or two, a gap where pieces were cut lasts much longer.
size_t LongestQuietRun(const std::vector<int16_t>& stereo, const ToneStats& tone, int rate) {
    size_t first = tone.first, last = first + static_cast<size_t>(tone.seconds * rate);
    size_t longest = 0, run = 0;
    for (size_t f = first; f < last && 2 * f < stereo.size(); ++f) {
        run = std::abs(stereo[2 * f]) < 200 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

struct PieceCase {
    const char* format;
    size_t piece;  // 0: random sizes from 1 to 9000
};

void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.format << " in pieces of " << c.piece; }

class StreamDecoderPieces : public ::testing::TestWithParam<PieceCase> {};

// However the stream is cut into messages, the PCM has the reference's level, pitch and
// length, without gaps where the pieces were cut.
TEST_P(StreamDecoderPieces, DecodesLikeTheReferenceDecoder) {
    const Stream& s = TestStream(GetParam().format);
    ASSERT_GT(s.bytes.size(), 20000u);
    ASSERT_GT(s.reference.size(), 44100u * 2 * 2);
    CStreamDecoder d;
    ASSERT_TRUE(d.Open(44100, GetParam().format));
    EXPECT_EQ(d.ChunkBytes(), 1152 * 4);
    CStreamRun run(d);
    std::mt19937 rng(1234);
    size_t piece = GetParam().piece;
    run.FeedAll(s.bytes, [&](size_t) { return piece ? piece : 1 + rng() % 9000; });
    run.Finish();
    EXPECT_EQ(run.failures, 0);
    EXPECT_EQ(d.DroppedBytes(), 0u);
    EXPECT_EQ(d.TotalRead(), s.bytes.size()) << "every byte reached FFmpeg";

    std::vector<int16_t> pcm = run.Samples();
    ToneStats want = MeasureTone(s.reference, 44100), got = MeasureTone(pcm, 44100);
    ToneStats right = MeasureTone(pcm, 44100, 1);
    EXPECT_NEAR(static_cast<double>(pcm.size() / 2), static_cast<double>(s.reference.size() / 2), 1152.0)
        << "total samples within one chunk";
    EXPECT_NEAR(got.seconds, want.seconds, 0.03);
    EXPECT_NEAR(Db(got.rms / want.rms), 0.0, 0.2);
    EXPECT_NEAR(Db(right.rms / want.rms), 0.0, 0.2) << "both sides";
    EXPECT_NEAR(got.frequency, want.frequency, 3.0);
    // The encoder's own fade-in (AAC) is in the reference too; nothing beyond it.
    EXPECT_LE(LongestQuietRun(pcm, got, 44100), std::max<size_t>(LongestQuietRun(s.reference, want, 44100), 3))
        << "no gap inside the tone";
}

INSTANTIATE_TEST_SUITE_P(StreamDecoder, StreamDecoderPieces,
                         ::testing::Values(PieceCase{"mp3", 1}, PieceCase{"mp3", 100}, PieceCase{"mp3", 1400},
                                           PieceCase{"mp3", 4096}, PieceCase{"mp3", 9000}, PieceCase{"mp3", 0},
                                           PieceCase{"ogg", 1}, PieceCase{"ogg", 100}, PieceCase{"ogg", 1400},
                                           PieceCase{"ogg", 4096}, PieceCase{"ogg", 9000}, PieceCase{"ogg", 0},
                                           PieceCase{"aac", 1}, PieceCase{"aac", 1401}, PieceCase{"aac", 0},
                                           PieceCase{"wav", 1}, PieceCase{"wav", 1401}, PieceCase{"wav", 0}),
                         [](const ::testing::TestParamInfo<PieceCase>& info) {
                             return std::string(info.param.format) + "_" +
                                    (info.param.piece ? std::to_string(info.param.piece) : std::string("random"));
                         });

// A message that ends inside a frame or page: FFmpeg gets only what precedes the start of the
// last frame or page, the rest waits, and the next message completes it.
TEST(StreamDecoder, PartialFrameOrPageWaitsInTheRing) {
    for (const char* format : {"mp3", "ogg"}) {
        SCOPED_TRACE(format);
        const Stream& s = TestStream(format);
        const bool mp3 = std::string(format) == "mp3";
        auto lastStart = [&](size_t n) {
            return mp3 ? CStreamDecoder::FindLastMp3Frame(s.bytes.data(), n)
                       : CStreamDecoder::FindLastOggPage(s.bytes.data(), n);
        };
        // A cut 100 bytes after some frame or page start beyond the first 12 KiB.
        size_t unit = lastStart(12000);
        ASSERT_GT(unit, 4096u);
        size_t cut = unit + 100;
        CStreamDecoder d;
        ASSERT_TRUE(d.Open(44100, format));
        ASSERT_TRUE(d.Feed(s.bytes.data(), cut, true));
        EXPECT_TRUE(d.IsInputOpen());
        EXPECT_EQ(d.TotalRead(), unit) << "FFmpeg saw whole units only";
        EXPECT_EQ(d.InputUsed(), cut - unit) << "the started unit waits";
        EXPECT_GT(d.BufferedMs(), 0);
        // Played out (a big Ogg page holds a second), so the ring has room for the next one.
        std::vector<uint8_t> chunk(static_cast<size_t>(d.ChunkBytes()));
        while (d.NextChunk(chunk.data())) {
        }
        // The next message completes it and starts another. The next unit is found by walking
        // headers, not by searching for the sync bytes: those also turn up inside a frame's data.
        size_t following = unit + 1;
        while (following + 128 < s.bytes.size() && lastStart(following + 28) != following) ++following;
        ASSERT_LT(following + 100, s.bytes.size());
        size_t next = following + 100;
        ASSERT_TRUE(d.Feed(s.bytes.data() + cut, next - cut, true));
        EXPECT_EQ(d.TotalRead(), following);
        EXPECT_EQ(lastStart(next), following);
        EXPECT_GT(d.BufferedMs(), 0) << "the completed unit was decoded";
    }
}

// 6 s of a tone in noise as Vorbis at its highest quality: some 370 kbit/s, in the muxer's
// pages of a second, each longer than the 32 KiB ring. Made once per test program.
const Stream& LongPageOgg() {
    static std::unique_ptr<Stream> stream;
    if (stream) return *stream;
    stream = std::make_unique<Stream>();
    CTempDir dir;
    std::string tone = dir.File("tone.wav"), noise = dir.File("noise.wav"), mixed = dir.File("mixed.wav");
    std::string ogg = dir.File("pages.ogg"), ref = dir.File("ref.raw");
    Shell("sox -R -n -r 44100 -c 2 -b 16 '" + tone + "' synth 6 sine 440 vol 0.5");
    Shell("sox -R -n -r 44100 -c 2 -b 16 '" + noise + "' synth 6 whitenoise vol 0.5");
    Shell("sox -R -m '" + tone + "' '" + noise + "' '" + mixed + "'");
    Shell("ffmpeg -nostdin -v error -y -i '" + mixed + "' -c:a libvorbis -q:a 10 '" + ogg + "'");
    Shell("ffmpeg -nostdin -v error -y -f ogg -i '" + ogg + "' -f s16le -ac 2 -ar 44100 '" + ref + "'");
    stream->bytes = ReadAll(ogg);
    stream->reference = ToSamples(ReadAll(ref));
    return *stream;
}

// FFmpeg's Ogg muxer writes pages of a second; at some 370 kbit/s they are longer than the
// 32 KiB ring. The ring grows to hold two of them, so the stream, sent in websocket-sized
// messages, plays whole: nothing refused, nothing dropped, no sample missing.
TEST(StreamDecoder, OggPagesOfASecondPlayWithoutAGap) {
    const std::vector<uint8_t>& bytes = LongPageOgg().bytes;
    const std::vector<int16_t>& reference = LongPageOgg().reference;
    size_t largest = 0;
    for (size_t at = 0; at + 27 < bytes.size(); ++at)
        largest = std::max(largest, CStreamDecoder::OggPageSize(bytes.data() + at, bytes.size() - at));
    ASSERT_GT(largest, CStreamDecoder::kInputRingSize) << "the muxer's pages are longer than the ring";
    ASSERT_GT(bytes.size() * 8 / 6, 320000u) << "more than 320 kbit/s";

    CStreamDecoder d;
    ASSERT_TRUE(d.Open(44100, "ogg"));
    CStreamRun run(d, 1000);
    size_t refused = 0;
    for (size_t at = 0; at < bytes.size(); at += 1400) {
        const size_t n = std::min<size_t>(1400, bytes.size() - at);
        refused += run.Feed(bytes.data() + at, n) || !d.IsInputOpen() ? 0 : 1;
        refused += d.InputRoom() == 0 ? 1 : 0;
    }
    run.Finish();
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(run.failures, 0);
    EXPECT_EQ(d.DroppedBytes(), 0u);
    EXPECT_EQ(d.TotalRead(), bytes.size()) << "every byte reached FFmpeg";
    EXPECT_GE(d.InputRingSize(), 2 * largest);
    EXPECT_LE(d.InputRingSize(), CStreamDecoder::kMaxInputRingSize);
    std::vector<int16_t> pcm = run.Samples();
    EXPECT_NEAR(static_cast<double>(pcm.size() / 2), static_cast<double>(reference.size() / 2), 1152.0)
        << "total samples within one chunk";
    ToneStats want = MeasureTone(reference, 44100), got = MeasureTone(pcm, 44100);
    EXPECT_NEAR(Db(got.rms / want.rms), 0.0, 0.2);
}

struct PageCutCase {
    size_t intoPage;  // where the piece ends in the next page
    size_t later;     // the size of the pieces that follow
};

// A piece that ends a few bytes into a page, right after the longest page so far: until the
// new page's header is whole nothing tells where the page ends, and no part of it may reach
// FFmpeg (the demuxer would lose its place, and a second of sound with it). FFmpeg has the
// pages before it at once, and the new one when it is whole; the whole stream plays.
TEST(StreamDecoder, OggPageIsHandedOnOnlyWhole) {
    const Stream& s = LongPageOgg();
    std::vector<size_t> pages;
    for (size_t at = 0, size; (size = CStreamDecoder::OggPageSize(s.bytes.data() + at, s.bytes.size() - at)) > 0;
         at += size)
        pages.push_back(at);
    ASSERT_GT(pages.size(), 4u);
    // The first page after one that is longer than the ring and than every page before it.
    size_t next = 1, longest = 0;
    for (; next < pages.size(); ++next) {
        const size_t size = pages[next] - pages[next - 1];
        if (size > CStreamDecoder::kInputRingSize && size >= longest) break;
        longest = std::max(longest, size);
    }
    ASSERT_LT(next, pages.size());
    const PageCutCase cases[] = {{1, 16000}, {5, 1400}, {27, 9000}, {28, 16000}, {300, 4096}};
    for (const PageCutCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.intoPage << " bytes into the page, then pieces of " << c.later);
        CStreamDecoder d;
        ASSERT_TRUE(d.Open(44100, "ogg"));
        CStreamRun run(d, 1000);
        // Up to there as websocket messages bring it; the last one ends inside the new page.
        const size_t cut = pages[next] + c.intoPage;
        for (size_t at = 0; at < cut; at += 1400) run.Feed(s.bytes.data() + at, std::min<size_t>(1400, cut - at));
        EXPECT_EQ(d.TotalRead(), pages[next]) << "FFmpeg has whole pages only";
        EXPECT_EQ(d.InputUsed(), c.intoPage) << "the page begun waits";
        for (size_t at = cut; at < s.bytes.size(); at += c.later)
            run.Feed(s.bytes.data() + at, std::min(c.later, s.bytes.size() - at));
        run.Finish();
        EXPECT_EQ(run.failures, 0);
        EXPECT_EQ(d.TotalRead(), s.bytes.size()) << "every byte reached FFmpeg";
        EXPECT_NEAR(static_cast<double>(run.pcm.size() / 4), static_cast<double>(s.reference.size() / 2), 1152.0)
            << "total samples within one chunk";
    }
}

// The chunk ring full: decoding pauses rather than dropping sound. What the ring has no room
// for waits in the decoder and the following bytes in the input; once the consumer has taken
// a quarter of the ring, the room handler calls and decoding goes on where it stopped. The
// sound is the same, to the sample, as when the consumer keeps up.
TEST(StreamDecoder, FullChunkRingPausesDecodingAndLosesNothing) {
    for (const char* format : {"mp3", "ogg"}) {
        SCOPED_TRACE(format);
        // Longer than the chunk ring holds (2 s for MP3, 3 s for Ogg).
        const Stream& s = std::string(format) == "mp3" ? TestStream(format) : LongPageOgg();
        CStreamDecoder keptUp;
        ASSERT_TRUE(keptUp.Open(44100, format));
        CStreamRun reference(keptUp);
        reference.FeedAll(s.bytes, [](size_t) { return 1400; });
        reference.Finish();

        CStreamDecoder d;
        ASSERT_TRUE(d.Open(44100, format));
        int calls = 0;
        d.SetRoomHandler([&calls] { ++calls; });
        std::vector<uint8_t> pcm, chunk(static_cast<size_t>(d.ChunkBytes()));
        size_t at = 0;
        int pauses = 0;
        for (;;) {
            // Fed as the live socket feeds: not while decoded sound waits for room.
            while (at < s.bytes.size() && !d.IsWaitingForRoom()) {
                const size_t n = std::min<size_t>(1400, s.bytes.size() - at);
                // Until the input opens, false only says that the stream could not be probed yet.
                ASSERT_TRUE(d.Feed(s.bytes.data() + at, n, at + n > CStreamDecoder::kInputBlockSize) ||
                            !d.IsInputOpen());
                at += n;
            }
            if (at == s.bytes.size()) break;
            ++pauses;
            const int64_t fullMs = d.BufferedMs();
            EXPECT_GE(fullMs, 2 * d.GetBufferTimeMs()) << "the ring is full";
            if (pauses == 1) {
                // A piece that fits still goes into the input, but decoding does not go on.
                const uint64_t read = d.TotalRead();
                const size_t n = std::min<size_t>(100, s.bytes.size() - at);
                ASSERT_TRUE(d.Feed(s.bytes.data() + at, n, true));
                at += n;
                EXPECT_EQ(d.TotalRead(), read);
                EXPECT_EQ(d.BufferedMs(), fullMs);
            }
            // The consumer takes chunks; the handler calls once a quarter of the ring is free.
            const int before = calls;
            size_t taken = 0;
            while (calls == before && taken < 1000 && d.NextChunk(chunk.data())) {
                pcm.insert(pcm.end(), chunk.begin(), chunk.end());
                ++taken;
            }
            EXPECT_EQ(calls, before + 1);
            EXPECT_NEAR(taken * 1152 * 1000.0 / 44100, fullMs / 4.0, 27.0) << "one chunk plays 26 ms";
            EXPECT_TRUE(d.IsWaitingForRoom()) << "the handler only says so";
            d.Decode();
        }
        EXPECT_GE(pauses, 2);
        d.Stop();
        for (;;) {
            while (d.NextChunk(chunk.data())) pcm.insert(pcm.end(), chunk.begin(), chunk.end());
            if (d.IsPlayedOut()) break;
            ASSERT_TRUE(d.IsWaitingForRoom());
            d.Decode();
        }
        EXPECT_EQ(d.DroppedBytes(), 0u);
        EXPECT_EQ(d.TotalRead(), s.bytes.size());
        EXPECT_EQ(pcm.size(), reference.pcm.size());
        EXPECT_TRUE(pcm == reference.pcm) << "the same sound as when the consumer keeps up";
    }
}

// Pieces that do not fit the 32 KiB ring are refused whole; what fits is kept.
TEST(StreamDecoder, OverflowIsRefusedWhole) {
    CStreamDecoder d;
    ASSERT_TRUE(d.Open(44100, "mp3"));
    std::vector<uint8_t> bytes(CStreamDecoder::kInputRingSize + 1, 0x55);
    EXPECT_FALSE(d.Feed(bytes.data(), bytes.size(), false));
    EXPECT_EQ(d.InputUsed(), 0u);
    EXPECT_TRUE(d.Feed(bytes.data(), 30000, false));
    EXPECT_FALSE(d.Feed(bytes.data(), 2769, false)) << "one byte too many";
    EXPECT_EQ(d.InputUsed(), 30000u);
    EXPECT_TRUE(d.Feed(bytes.data(), 2768, false)) << "exactly full";
    EXPECT_EQ(d.InputUsed(), CStreamDecoder::kInputRingSize);
    EXPECT_FALSE(d.Feed(bytes.data(), 1, false));
    EXPECT_FALSE(d.IsStopped()) << "a refused piece alone does not stop the decoder";
}

// Playback starts once more than 1000 ms are buffered; when the chunks run out it waits for
// 1000 ms again; the last partial chunk comes out padded with silence.
TEST(StreamDecoder, PlaybackWaitsForOneSecondAndRebuffers) {
    const Stream& s = TestStream("wav");  // 22050 Hz mono 16-bit: 44100 bytes a second
    CStreamDecoder d;
    ASSERT_TRUE(d.Open(44100, "wav"));
    EXPECT_EQ(d.GetBufferTimeMs(), 1000);
    std::vector<uint8_t> chunk(static_cast<size_t>(d.ChunkBytes()));
    size_t at = 0;
    auto feedMs = [&](int ms) {
        for (int i = 0; i < ms / 100; ++i) {
            ASSERT_LE(at + 4410, s.bytes.size());
            ASSERT_TRUE(d.Feed(s.bytes.data() + at, 4410, true));
            at += 4410;
        }
    };
    feedMs(900);
    EXPECT_NEAR(static_cast<double>(d.BufferedMs()), 900, 40);
    EXPECT_FALSE(d.IsStarted());
    EXPECT_FALSE(d.NextChunk(chunk.data())) << "not before a second is buffered";
    feedMs(200);
    EXPECT_TRUE(d.IsStarted());
    int taken = 0;
    size_t lastFill = 0;
    while (d.NextChunk(chunk.data())) {
        ++taken;
        lastFill = 0;
        for (size_t i = 0; i < chunk.size(); i += 2)
            if (chunk[i] || chunk[i + 1]) lastFill = i + 2;
    }
    // 1100 ms at 44100 Hz = 48510 frames: 42 whole chunks and one partial.
    EXPECT_NEAR(taken, 43, 1);
    EXPECT_LT(lastFill, chunk.size()) << "the partial chunk was padded";
    EXPECT_FALSE(d.IsStarted());
    EXPECT_EQ(d.BufferedMs(), 0);
    feedMs(500);
    EXPECT_FALSE(d.NextChunk(chunk.data())) << "dry: waits for a whole second again";
    feedMs(600);
    EXPECT_TRUE(d.NextChunk(chunk.data()));
}

struct ProbeCase {
    const char* format;
    size_t firstPiece;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.format << " " << c.firstPiece; }

class StreamDecoderProbe : public ::testing::TestWithParam<ProbeCase> {};

// A first open over too few bytes fails without losing them: the next ready piece probes the
// stream again from its first byte, and nothing of its start is missing.
TEST_P(StreamDecoderProbe, FailedOpenProbesTheSameBytesAgain) {
    const Stream& s = TestStream(GetParam().format);
    CStreamDecoder d;
    ASSERT_TRUE(d.Open(44100, GetParam().format));
    size_t first = GetParam().firstPiece;
    EXPECT_FALSE(d.Feed(s.bytes.data(), first, true));
    EXPECT_FALSE(d.IsInputOpen());
    EXPECT_FALSE(d.IsStopped());
    EXPECT_EQ(d.InputUsed(), first) << "the bytes stay";
    CStreamRun run(d);
    std::vector<uint8_t> rest(s.bytes.begin() + static_cast<long>(first), s.bytes.end());
    run.FeedAll(rest, [](size_t) { return 4000; });
    run.Finish();
    EXPECT_TRUE(d.TotalRead() == s.bytes.size());
    EXPECT_NEAR(static_cast<double>(run.pcm.size() / 4), static_cast<double>(s.reference.size() / 2), 1152.0);
    ToneStats want = MeasureTone(s.reference, 44100), got = MeasureTone(run.Samples(), 44100);
    EXPECT_NEAR(static_cast<double>(got.first), static_cast<double>(want.first), 2.0) << "the start is there";
}

INSTANTIATE_TEST_SUITE_P(StreamDecoder, StreamDecoderProbe,
                         ::testing::Values(ProbeCase{"wav", 20}, ProbeCase{"mp3", 300}, ProbeCase{"ogg", 40}),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) {
                             return std::string(info.param.format);
                         });

// Bytes that never open fill the ring; once a piece no longer fits, the failed open stops the
// decoder, which then refuses everything and counts as played out.
TEST(StreamDecoder, FailedOpenWithoutRoomStops) {
    CStreamDecoder d;
    ASSERT_TRUE(d.Open(44100, "mp3"));
    std::vector<uint8_t> zeros(8192, 0);
    int refusedAt = -1;
    for (int i = 0; i < 8 && refusedAt < 0; ++i) {
        EXPECT_FALSE(d.Feed(zeros.data(), zeros.size(), true));
        if (d.IsStopped()) refusedAt = i;
    }
    EXPECT_EQ(refusedAt, 4) << "four pieces filled the ring, the fifth did not fit";
    EXPECT_FALSE(d.IsInputOpen());
    EXPECT_FALSE(d.Feed(zeros.data(), 1, true));
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_TRUE(d.IsPlayedOut()) << "nothing will come out of it";
}

struct FormatNameCase {
    const char* name;
    const char* demuxer;  // null: refused
};

// Only plain audio stream formats reach FFmpeg's demuxer lookup.
TEST(StreamDecoder, FormatAllowList) {
    const FormatNameCase cases[] = {
        {"mp3", "mp3"},       {"ogg", "ogg"},      {"aac", "aac"},      {"adts", "aac"},       {"wav", "wav"},
        {"flac", "flac"},     {"hls", nullptr},    {"concat", nullptr}, {"tee", nullptr},      {"image2", nullptr},
        {"lavfi", nullptr},   {"http", nullptr},   {"file", nullptr},   {"", nullptr},         {"MP3", nullptr},
        {"mp3,hls", nullptr}, {"mpegts", nullptr}, {"dash", nullptr},   {"ffconcat", nullptr}, {"mp3 ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* got = CStreamDecoder::AllowedFormat(c.name);
        if (c.demuxer) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.demuxer);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        CStreamDecoder d;
        EXPECT_EQ(d.Open(44100, c.name), c.demuxer != nullptr);
    }
}

// Frame headers: the length of each frame decides where the walk looks next.
TEST(StreamDecoder, FindLastMp3FrameWalksFrameHeaders) {
    struct Header {
        uint8_t b1, b2;
        size_t length;  // 0: not a Layer III header
    };
    const Header headers[] = {
        {0xFB, 0x90, 417},  // MPEG-1 128 kbit/s 44100 Hz
        {0xFB, 0x92, 418},  // the same with padding
        {0xFB, 0xE4, 960},  // MPEG-1 320 kbit/s 48000 Hz
        {0xF3, 0x80, 208},  // MPEG-2 64 kbit/s 22050 Hz
        {0xE3, 0x48, 288},  // MPEG-2.5 32 kbit/s 8000 Hz
        {0xEB, 0x90, 0},    // reserved version
        {0xFB, 0xF0, 0},    // bitrate index 15
        {0xFB, 0x9C, 0},    // sample-rate index 3
        {0xFD, 0x90, 0},    // Layer II
        {0xDB, 0x90, 0},    // second byte below 0xE0
    };
    for (const Header& h : headers) {
        SCOPED_TRACE(testing::Message() << std::hex << int(h.b1) << " " << int(h.b2));
        // Two frames in a row after 5 bytes of junk, then 3 bytes of the next header.
        size_t len = h.length ? h.length : 300;
        std::vector<uint8_t> b(5 + 2 * len + 3, 0x00);
        for (size_t at : {size_t(5), 5 + len}) {
            b[at] = 0xFF;
            b[at + 1] = h.b1;
            b[at + 2] = h.b2;
        }
        size_t last = CStreamDecoder::FindLastMp3Frame(b.data(), b.size());
        EXPECT_EQ(last, h.length ? 5 + len : 0u);
    }
    // Free format (bitrate index 0): no length, the walk goes on byte by byte.
    std::vector<uint8_t> free(100, 0);
    free[10] = 0xFF, free[11] = 0xFB, free[12] = 0x00;
    free[40] = 0xFF, free[41] = 0xFB, free[42] = 0x00;
    EXPECT_EQ(CStreamDecoder::FindLastMp3Frame(free.data(), free.size()), 40u);
    // A header inside a frame's body is not looked at.
    std::vector<uint8_t> body(1000, 0);
    body[0] = 0xFF, body[1] = 0xFB, body[2] = 0x90;
    body[100] = 0xFF, body[101] = 0xFB, body[102] = 0x90;
    EXPECT_EQ(CStreamDecoder::FindLastMp3Frame(body.data(), body.size()), 0u);
}

TEST(StreamDecoder, FindLastAdtsFrameWalksFrameHeaders) {
    // Frames of 300 bytes: the length sits in 13 bits over bytes 3 to 5.
    std::vector<uint8_t> b(3 + 3 * 300 + 5, 0);
    for (size_t at : {size_t(3), size_t(303), size_t(603)}) {
        b[at] = 0xFF, b[at + 1] = 0xF1, b[at + 3] = 0x80 | (300 >> 11), b[at + 4] = (300 >> 3) & 0xFF;
        b[at + 5] = static_cast<uint8_t>((300 & 7) << 5);
    }
    EXPECT_EQ(CStreamDecoder::FindLastAdtsFrame(b.data(), b.size()), 603u);
    EXPECT_EQ(CStreamDecoder::FindLastAdtsFrame(b.data(), 609), 0u + 303) << "a header needs 7 bytes";
    b[304] = 0xF7;  // layer bits set: not ADTS, and the walk goes byte by byte from there
    EXPECT_EQ(CStreamDecoder::FindLastAdtsFrame(b.data(), b.size()), 603u);
}

TEST(StreamDecoder, FindLastOggPageFindsTheLastCapturePattern) {
    std::vector<uint8_t> b(200, 'x');
    std::memcpy(b.data() + 3, "OggS", 4);
    std::memcpy(b.data() + 20, "OggS", 4);  // inside the 28 bytes after a page start: skipped
    std::memcpy(b.data() + 100, "OggS", 4);
    EXPECT_EQ(CStreamDecoder::FindLastOggPage(b.data(), b.size()), 100u);
    EXPECT_EQ(CStreamDecoder::FindLastOggPage(b.data(), 127), 3u) << "a page start needs 28 bytes after it";
    EXPECT_EQ(CStreamDecoder::FindLastOggPage(b.data(), 128), 100u);
}

// Inputs shorter than a header: nothing is read past their end (ASan checks the exact-size
// heap copies).
TEST(StreamDecoder, FindLastOnShortInputsStaysInBounds) {
    const uint8_t pattern[] = {0xFF, 0xFB, 0x90, 0x00, 'O', 'g', 'g', 'S'};
    for (size_t n = 0; n < 40; ++n) {
        std::unique_ptr<uint8_t[]> b(new uint8_t[n ? n : 1]);
        for (size_t i = 0; i < n; ++i) b[i] = pattern[i % sizeof(pattern)];
        EXPECT_EQ(CStreamDecoder::FindLastMp3Frame(b.get(), n), 0u) << n;
        EXPECT_EQ(CStreamDecoder::FindLastOggPage(b.get(), n), n < 32 ? 0u : 4u) << n;
        EXPECT_EQ(CStreamDecoder::FindLastAdtsFrame(b.get(), n), 0u) << n;
    }
}

// A header that claims an absurd rate or channel count is refused rather than resampled
// (which would keep the main loop busy for seconds per piece).
TEST(StreamDecoder, DamagedHeaderRateIsRefused) {
    const Stream& s = TestStream("wav");
    std::vector<uint8_t> bytes(s.bytes.begin(), s.bytes.begin() + 20000);
    ASSERT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data") << "the plain 44-byte header";
    const uint32_t rates[] = {150999872u, 22050u};
    for (uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        std::memcpy(bytes.data() + 24, &rate, 4);
        CStreamDecoder d;
        ASSERT_TRUE(d.Open(44100, "wav"));
        bool fed = d.Feed(bytes.data(), bytes.size(), true);
        EXPECT_EQ(fed, rate == 22050u);
        EXPECT_EQ(d.IsInputOpen(), rate == 22050u);
    }
}

// Random bytes, a truncated stream and a stream that switches codec mid-way: false results at
// worst, no crash, and the buffers stay within their sizes.
TEST(StreamDecoder, BadStreamsStayBounded) {
    const Stream& mp3 = TestStream("mp3");
    const Stream& ogg = TestStream("ogg");
    std::mt19937 rng(99);
    std::vector<uint8_t> noise(200000);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> switched(mp3.bytes.begin(), mp3.bytes.begin() + static_cast<long>(mp3.bytes.size() / 2));
    switched.insert(switched.end(), ogg.bytes.begin(), ogg.bytes.end());
    std::vector<uint8_t> truncated(mp3.bytes.begin(), mp3.bytes.begin() + 10000);
    struct Case {
        const char* name;
        const char* format;
        const std::vector<uint8_t>* bytes;
        double minSeconds;  // of the tone that must come out
    };
    const Case cases[] = {
        {"noise as mp3", "mp3", &noise, 0},        {"noise as ogg", "ogg", &noise, 0},
        {"noise as aac", "aac", &noise, 0},        {"mp3 then ogg", "mp3", &switched, 1.0},
        {"truncated mp3", "mp3", &truncated, 0.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CStreamDecoder d;
        ASSERT_TRUE(d.Open(44100, c.format));
        CStreamRun run(d);
        std::mt19937 sizes(5);
        size_t maxUsed = 0;
        run.FeedAll(*c.bytes, [&](size_t) {
            maxUsed = std::max(maxUsed, d.InputUsed());
            return 1 + sizes() % 3000;
        });
        EXPECT_LE(maxUsed, CStreamDecoder::kInputRingSize);
        EXPECT_LE(d.BufferedMs(), 2100);
        run.Finish();
        std::vector<int16_t> pcm = run.Samples();
        ToneStats got = MeasureTone(pcm, 44100);
        EXPECT_GE(got.seconds, c.minSeconds);
        if (c.minSeconds > 0) {
            // What the good start held is the tone, whatever followed it.
            pcm.resize(std::min(pcm.size(), 2 * (got.first + static_cast<size_t>(c.minSeconds * 44100 * 0.9))));
            EXPECT_NEAR(MeasureTone(pcm, 44100).frequency, 440.0, 5.0);
        }
    }
}
}  // namespace
