// Day schedule model costs, each against a reference measured in the same run.
//  schedule_parse: CSchedule::ParseJson of a 5,000-item reply ÷ a bare RapidJSON parse of the same text.
//  schedule_parse_over_json_tree: the same ÷ building the JSON value tree alone.
//  block_start_error_p50/max: how far from their scheduled time 20 file blocks begin in the
//  capture of SDL's disk driver ÷ the length of one device buffer.
//  find_item_at: FindItemAt 20 h into a shuffled 5,000-item playlist ÷ a plain loop summing the
//  durations of the same items in the same order.
#include <rapidjson/document.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "content/CMediaItem.h"
#include "content/CSchedule.h"
#include "content/CScheduleBlock.h"
#include "content/IPlaybackContext.h"
#include "content/IScheduleResources.h"
#include "decode/CFileDecoder.h"
#include "json/JSONValue.h"
#include "platform/system/PlatformTime.h"
#include "sound/AudioSystem.h"
#include "sound/CAudioOutput.h"
#include "time/Clock.h"

namespace {
struct Owner : IScheduleResources {
    CLogger* GetLogger() override { return nullptr; }
    IPlaybackContext* GetPlaybackContext() override { return nullptr; }
    PlaylistRegistry& GetPlaylistRegistry() override { return registry; }
    PlaylistRegistry registry;
};

struct Host : IPlaybackContext {
    CLogger* GetLogger() override { return nullptr; }
    CStorageDB* GetStorage() override { return nullptr; }
    CHttpSession* GetSession() override { return nullptr; }
    int32_t GetTimeZoneOffset() override { return 0; }
    std::string GetMediaDirectory() override { return dir; }
    std::shared_ptr<CFileDecoder> CreateDecoder() override { return std::make_shared<CFileDecoder>(nullptr); }
    IItemStartListener* GetItemStartListener() override { return nullptr; }
    IFileReloader* GetFileReloader() override { return nullptr; }
    std::string dir;
};

// Start error (ms) of 20 one-tone file blocks, each measured at the first loud
// sample of the capture against its scheduled time on the device's clock.
std::vector<double> BlockStartErrors(double& bufferMs) {
    std::vector<double> errors;
    char tmpl[] = "/tmp/bench-schedule-XXXXXX";
    if (!mkdtemp(tmpl)) return errors;
    Host host;
    host.dir = std::string(tmpl) + "/";
    const std::string capture = host.dir + "capture.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    if (std::system(("sox -n -r 44100 -c 2 -b 16 '" + host.dir + "t.wav' synth 0.2 sine 1000 vol 0.5").c_str()) != 0)
        return errors;
    const int kStarts = 20;
    std::vector<int64_t> planned;
    int64_t runMs = 0;
    {
        if (!InitAudio(nullptr, "")) return errors;
        CAudioOutput output(nullptr);
        output.SetOverlayExclusive();
        bufferMs = 1000.0 * output.GetSamplesPerBuffer() / output.GetFrequency();
        const int64_t openMs = ServerNowMs();
        if (!output.Start()) return errors;
        std::vector<std::shared_ptr<CScheduleBlock>> queue;
        for (int i = 0; i < kStarts; ++i) {
            auto block = std::make_shared<CScheduleBlock>(&host, nullptr);
            CMediaItem item;
            item.fileName = "t.wav";
            item.duration = 200;
            block->AddItem(item);
            block->SetTimes(openMs, 1000 + i * 500, 0);
            planned.push_back(1000 + i * 500);
            queue.push_back(block);
        }
        // Like the block queue: only the front block runs.
        size_t front = 0;
        while (ServerNowMs() < openMs + 1000 + kStarts * 500 + 500) {
            if (front < queue.size() && queue[front]->Update(&output, ServerNowMs())) ++front;
            output.DropEndedSources();
            Sleep(1);
        }
        queue.clear();
        runMs = ServerNowMs() - openMs;
    }
    FILE* f = fopen(capture.c_str(), "rb");
    std::vector<int16_t> pcm;
    if (f) {
        int16_t frame[2];
        while (fread(frame, sizeof frame, 1, f) == 1) pcm.push_back(frame[0]);
        fclose(f);
    }
    // The disk driver paces itself with sleeps and falls behind the clock: scale
    // wall-clock offsets by the pace measured over the whole run.
    const double scale = runMs > 0 ? pcm.size() * 1000.0 / 44100 / static_cast<double>(runMs) : 1.0;
    for (int64_t at : planned) {
        const double expected = static_cast<double>(at) * scale;
        size_t i = static_cast<size_t>((expected - 200) * 44100 / 1000);
        while (i < pcm.size() && std::abs(pcm[i]) < 1000) ++i;
        if (i < pcm.size()) errors.push_back(std::fabs(i * 1000.0 / 44100 - expected));
    }
    (void)std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
    return errors;
}

std::string MakeReply(int items) {
    std::mt19937 rng(7);
    std::string text = "{\"date\":1782856800,\"random\":\"9f3a61c2e4b8d07a\",\"schedule\":[";
    for (int b = 0; b < 24; ++b) {
        if (b) text += ',';
        text += "{\"playlist_id\":\"pl-" + std::to_string(b) + "\",\"start_time\":\"" + std::to_string(b) +
                ":00\",\"stop_time\":\"" + std::to_string(b + 1) + ":00\",\"shuffle\":true}";
    }
    text += "],\"blocks\":[";
    const int perBlock = 10;
    for (int b = 0; b < items / perBlock; ++b) {
        if (b) text += ',';
        text += "{\"start_time\":" + std::to_string(b * 17000) + ",\"files\":[";
        for (int f = 0; f < perBlock; ++f) {
            if (f) text += ',';
            const int n = b * perBlock + f;
            text += "{\"name\":\"media/" + std::to_string(n) + ".mp3\",\"title\":\"Spot number " + std::to_string(n) +
                    "\",\"hash\":\"" + std::to_string(rng()) + std::to_string(rng()) + "\",\"type\":\"" +
                    (n % 3 ? "ad" : "jingle") + "\",\"campaign\":" + std::to_string(1000 + n % 50) +
                    ",\"volume\":" + std::to_string(rng() % 101) +
                    ",\"duration\":" + std::to_string(5000 + rng() % 25000) + "}";
        }
        text += "]}";
    }
    text += "],\"volume\":[80,80,80,80,80,80,90,100,100,100,100,100,100,100,100,100,100,100,100,90,90,80,80,80]}";
    return text;
}
}  // namespace

int main() {
    Owner owner;
    const std::string reply = MakeReply(5000);
    std::shared_ptr<CSchedule> schedule;
    CSchedule::Create(0, false, "bench", "", &owner, schedule);
    size_t sink = 0;
    double ours = BestMicros(5, 10, [&] {
        if (!schedule->ParseJson(reply)) std::abort();
        sink += schedule->GetBlocks().size();
    });
    double reference = BestMicros(5, 10, [&] {
        rapidjson::Document doc;
        doc.Parse(reply.c_str(), reply.size());
        if (doc.HasParseError()) std::abort();
        sink += doc["blocks"].Size();
    });
    printf("schedule_parse: %.2f (ours %.0f us, reference %.0f us)\n", ours / reference, ours, reference);
    // How much of that is the JSON tree itself, which every server reply goes through.
    double tree = BestMicros(5, 10, [&] {
        JSONValue root = ParseJSON(reply);
        sink += root.IsObject() ? 1 : 0;
    });
    printf("schedule_parse_over_json_tree: %.2f (ours %.0f us, reference %.0f us)\n", ours / tree, ours, tree);
    schedule.reset();

    // One day-long shuffled playlist block of 5,000 items of 2-5 minutes.
    std::mt19937 rng(11);
    auto block = std::make_shared<CScheduleBlock>(nullptr, nullptr, "pl");
    for (int i = 0; i < 5000; ++i) {
        CMediaItem item;
        item.fileName = std::to_string(i) + ".mp3";
        item.duration = 120000 + static_cast<int32_t>(rng() % 180000);
        block->AddItem(item);
    }
    block->SetRandom("9f3a61c2e4b8d07a55e1");
    block->SetTimes(1782856800LL * 1000, 0, 24 * 3600000);
    const int64_t at = block->GetStartTime() + 20LL * 3600000;
    int64_t start = 0;
    block->FindItemAt(at, &start);  // builds the shuffled order once, as the first call in the player does
    std::vector<int32_t> durations;
    for (int32_t i = 0; i <= block->GetCurrentIndex(); ++i) durations.push_back(block->GetItem(i)->duration);
    // The reference walks the same sequence, with the items already laid out in play order.
    durations.resize(5000, 1);

    ours = BestMicros(5, 2000, [&] {
        const CMediaItem* item = block->FindItemAt(at, &start);
        sink += item ? static_cast<size_t>(start) : 0;
    });
    reference = BestMicros(5, 2000, [&] {
        int64_t s = block->GetStartTime();
        size_t i = 0;
        while (i < durations.size() && at >= s + durations[i]) s += durations[i++];
        sink += static_cast<size_t>(s) + i;
    });
    printf("find_item_at: %.2f (ours %.2f us, reference %.2f us)\n", ours / reference, ours, reference);
    block.reset();

    double bufferMs = 0;
    std::vector<double> errors = BlockStartErrors(bufferMs);
    if (!errors.empty()) {
        std::sort(errors.begin(), errors.end());
        const double p50 = errors[errors.size() / 2], worst = errors.back();
        printf("block_start_error_p50: %.2f (ours %.1f ms, reference %.1f ms)\n", p50 / bufferMs, p50, bufferMs);
        printf("block_start_error_max: %.2f (ours %.1f ms, reference %.1f ms)\n", worst / bufferMs, worst, bufferMs);
    }
    return sink == 0 ? 1 : 0;
}
