// Threads of the media engine under ThreadSanitizer (scripts/tsan.sh runs "Tsan").
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "../support/WaitFor.h"
#include "MediaTestSupport.h"
#include "decode/CFileDecoder.h"
#include "sound/AudioSystem.h"
#include "sound/CAudioOutput.h"

namespace {
// One writer thread feeding counting bytes in uneven pieces, the reader checking them.
TEST(FileDecoderTsan, RingCarriesEveryByteInOrder) {
    auto d = std::make_unique<CFileDecoder>(nullptr);
    ASSERT_TRUE(d->AllocateRing());
    const uint64_t total = 8 * 1024 * 1024;
    std::thread writer([&] {
        std::mt19937 rng(7);
        std::vector<uint8_t> chunk(70000);
        uint64_t sent = 0;
        while (sent < total) {
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(1 + rng() % chunk.size(), total - sent));
            for (uint32_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>((sent + i) % 251);
            while (!d->WriteRing(chunk.data(), n)) std::this_thread::yield();
            sent += n;
        }
    });
    std::vector<uint8_t> buf(9000);
    uint64_t got = 0;
    bool inOrder = true;
    std::mt19937 rng(11);
    while (got < total) {
        int32_t n = d->Read(buf.data(), static_cast<int32_t>(1 + rng() % buf.size()));
        for (int32_t i = 0; i < n; ++i) inOrder &= buf[i] == static_cast<uint8_t>((got + i) % 251);
        got += static_cast<uint64_t>(n);
        if (n == 0) std::this_thread::yield();
    }
    writer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(got, total);
}

// The main thread changes the channels while the disk driver's thread mixes, with
// file decoders filling their rings on threads of their own.
TEST(MixerTsan, ChannelChangesWhileTheDeviceMixes) {
    CTempDir dir;
    std::string capture = dir.File("capture.raw"), wav = dir.File("tone.wav");
    ASSERT_EQ(Shell("sox -n -r 22050 -c 1 -b 16 '" + wav + "' synth 3 sine 440 vol 0.5"), 0);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    QuitAudio();  // SDL's own choice follows SDL_AUDIODRIVER only when it starts afresh
    ASSERT_TRUE(InitAudio(nullptr, ""));
    {
        CAudioOutput out;
        AudioDeviceSettings s;
        s.samplesPerBuffer = 256;
        out.Configure(s);
        out.SetOverlayExclusive();
        ASSERT_TRUE(out.Start());
        for (int round = 0; round < 100; ++round) {
            auto d = std::make_shared<CFileDecoder>(nullptr);
            ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, wav, ""));
            out.Queue(0, std::move(d), 1.0f);
            CTestReader* r = CTestReader::Ramp(2000);
            out.Play(round % 2 ? 1 : 2, r, round % 3 * 10, 0.8f);
            r->Release();
            out.SetBackgroundVolume(round % 2 ? 0.5f : 1.0f);
            out.FadeOutBackground(100, 0);
            out.FadeInBackground(100, 50);
            out.FadeInAfterOverlay();
            out.SetMute(round % 5 == 0);
            out.SetMasterVolume(round % 3 ? 1.0f : 0.7f);
            // The device mixes at least once more with these changes before the next ones.
            const uint64_t mixed = out.GetCallbackTime();
            EXPECT_TRUE(WaitFor([&] { return out.GetCallbackTime() != mixed; }));
            EXPECT_TRUE(out.IsPlaying());
            if (round % 4 == 3) out.ClearChannels();
            out.DropEndedSources();
        }
        out.Pause();
        out.ClearChannels();
        EXPECT_EQ(CFileDecoder::LiveDecoderCount(), 0u) << "the mixer held the last references";
    }
}
}  // namespace
