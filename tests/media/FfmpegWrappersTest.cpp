// The owning FFmpeg types: the codec-open steps each report their own failure, a packet hands
// its data on whole, and a format input reads through the service's own reader.
#include <gtest/gtest.h>

#include "ffmpeg/CAvCodecContext.h"
#include "ffmpeg/CAvFormatInput.h"
#include "ffmpeg/CAvFrame.h"
#include "ffmpeg/CAvPacket.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
// A mono 16-bit WAV of `samples` samples at 8000 Hz, built in memory.
std::vector<uint8_t> MakeWav(uint32_t samples) {
    // Builds the file byte by byte: the header fields are appended in order, then silent sample
    // data.
    std::vector<uint8_t> wav;
    auto put = [&](const void* p, size_t n) {
        wav.insert(wav.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    };
    auto u32 = [&](uint32_t v) { put(&v, 4); };
    auto u16 = [&](uint16_t v) { put(&v, 2); };
    // Bytes of sample data at two bytes per mono 16-bit sample: MakeWav(800) gives 1600 bytes, so
    // the RIFF size field below is 36 + 1600 = 1636.
    const uint32_t data = samples * 2;
    // Header fields in order: the RIFF size counts everything after its own 8 bytes, then a
    // 16-byte fmt chunk of PCM format 1, one channel, 8000 Hz, byte rate 16000 (8000 × 2), block
    // align 2 and 16 bits, then the data chunk header.
    put("RIFF", 4), u32(36 + data), put("WAVE", 4), put("fmt ", 4), u32(16), u16(1), u16(1), u32(8000), u32(16000),
        u16(2), u16(16), put("data", 4), u32(data);
    // Zero bytes give silent samples, which is all the demuxer needs to find one 8000 Hz stream.
    wav.resize(wav.size() + data, 0);
    return wav;
}

struct MemoryReader {
    std::vector<uint8_t> bytes;
    size_t at = 0;
    // Hands out the next bytes from `at`, up to `size`, and moves `at` past them; when none are
    // left it reports AVERROR_EOF rather than a zero-length read.
    static int Read(void* opaque, uint8_t* buffer, int size) {
        auto* self = static_cast<MemoryReader*>(opaque);
        // Bytes left, capped at the request: with 1644 bytes and `at` at 1600, a 4096-byte request
        // gets 44.
        size_t n = std::min(static_cast<size_t>(size), self->bytes.size() - self->at);
        if (n == 0) return AVERROR_EOF;
        std::memcpy(buffer, self->bytes.data() + self->at, n);
        self->at += n;
        return static_cast<int>(n);
    }
};
}  // namespace

TEST(FfmpegWrappers, CodecOpenNamesTheStepThatFailed) {
    AVCodecParameters* params = avcodec_parameters_alloc();
    ASSERT_NE(params, nullptr);
    params->codec_type = AVMEDIA_TYPE_AUDIO;
    params->codec_id = AV_CODEC_ID_PCM_S16LE;
    params->sample_rate = 8000;
    av_channel_layout_default(&params->ch_layout, 1);
    struct Case {
        int codecId;
        CAvCodecContext::EOpen expected;
    };
    // The PCM codec id has a decoder and opens; AV_CODEC_ID_NONE has none, so Open stops at the
    // decoder lookup.
    for (Case c : {Case{AV_CODEC_ID_PCM_S16LE, CAvCodecContext::EOpen::Opened},
                   Case{AV_CODEC_ID_NONE, CAvCodecContext::EOpen::NoDecoder}}) {
        CAvCodecContext codec;
        int hookCalls = 0;
        AVCodecContext* seen = nullptr;
        // The hook runs once, only on a successful open, and gets the same context and decoder the
        // wrapper then holds.
        auto result = codec.Open(params, c.codecId, [&](AVCodecContext* context, const AVCodec* decoder) {
            ++hookCalls;
            seen = context;
            EXPECT_EQ(decoder, codec.Decoder());
        });
        EXPECT_EQ(result, c.expected) << c.codecId;
        const bool opened = c.expected == CAvCodecContext::EOpen::Opened;
        EXPECT_EQ(static_cast<bool>(codec), opened) << c.codecId;
        EXPECT_EQ(hookCalls, opened ? 1 : 0) << c.codecId;
        if (opened) {
            EXPECT_EQ(seen, codec.Get());
            EXPECT_EQ(codec->sample_rate, 8000);
            EXPECT_TRUE(avcodec_is_open(codec.Get()));
        }
        // Reset must leave the wrapper empty and forget its decoder too, so one object can be
        // opened again.
        codec.Reset();
        EXPECT_FALSE(codec);
        EXPECT_EQ(codec.Decoder(), nullptr);
    }
    avcodec_parameters_free(&params);
}

TEST(FfmpegWrappers, PacketHandsItsDataOnWholeAndFrameIsReusable) {
    CAvPacket packet;
    EXPECT_FALSE(packet);
    ASSERT_TRUE(packet.Allocate());
    ASSERT_EQ(av_new_packet(packet.Get(), 16), 0);
    packet->pts = 7;
    packet->data[0] = 0x5A;
    // TakeData moves the payload and its properties, pts included, into a new packet and leaves
    // the source allocated but without data.
    CAvPacket taken = packet.TakeData();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->size, 16);
    EXPECT_EQ(taken->pts, 7);
    EXPECT_EQ(taken->data[0], 0x5A);
    EXPECT_EQ(packet->size, 0);
    EXPECT_EQ(packet->data, nullptr);
    // Moving leaves the source empty, so only one wrapper owns the packet.
    CAvPacket moved = std::move(taken);
    EXPECT_FALSE(taken);
    EXPECT_EQ(moved->size, 16);

    CAvFrame frame;
    ASSERT_TRUE(frame.Allocate());
    frame->format = AV_SAMPLE_FMT_S16;
    frame->nb_samples = 64;
    av_channel_layout_default(&frame->ch_layout, 2);
    ASSERT_EQ(av_frame_get_buffer(frame.Get(), 0), 0);
    // Unref drops the buffers and resets the fields but keeps the frame allocated for the next
    // decode.
    frame.Unref();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data[0], nullptr);
    EXPECT_EQ(frame->nb_samples, 0);
}

TEST(FfmpegWrappers, FormatInputReadsThroughTheReaderAndKeepsToTheWhitelist) {
    struct Case {
        const char* whitelist;
        bool opens;
    };
    // The format is forced to wav; a whitelist that names only mp3 must refuse it.
    for (Case c : {Case{"wav", true}, Case{"mp3", false}}) {
        MemoryReader reader{MakeWav(800)};
        CAvFormatInput input;
        ASSERT_TRUE(input.Allocate());
        ASSERT_EQ(input.AttachReader(4096, &reader, &MemoryReader::Read, nullptr), CAvFormatInput::EIo::Attached);
        ASSERT_NE(input.Io(), nullptr);
        // No URL: all input comes through the attached reader.
        const int rc = input.Open(nullptr, av_find_input_format("wav"), c.whitelist, "");
        EXPECT_EQ(rc >= 0, c.opens) << c.whitelist;
        // A failed open takes the format context with it; the reader stays until Close.
        EXPECT_EQ(input.Get() != nullptr, c.opens) << c.whitelist;
        EXPECT_NE(input.Io(), nullptr);
        if (c.opens) {
            ASSERT_GE(avformat_find_stream_info(input.Get(), nullptr), 0);
            ASSERT_EQ(input->nb_streams, 1u);
            EXPECT_EQ(input->streams[0]->codecpar->sample_rate, 8000);
            // Bytes taken from the reader prove the probe read through the custom IO.
            EXPECT_GT(reader.at, 0u);
        }
        input.Close();
        EXPECT_EQ(input.Get(), nullptr);
        EXPECT_EQ(input.Io(), nullptr);
        // A second Close on an already closed input must do nothing.
        input.Close();
    }
}
