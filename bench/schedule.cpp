// Day schedule model costs, each against a reference measured in the same run.
//  schedule_parse: CSchedule::ParseJson of a 5,000-item reply ÷ a bare RapidJSON parse of the same text.
//  schedule_parse_over_json_tree: the same ÷ building the JSON value tree alone.
//  find_item_at: FindItemAt 20 h into a shuffled 5,000-item playlist ÷ a plain loop summing the
//  durations of the same items in the same order.
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CMediaItem.h"
#include "CSchedule.h"
#include "CScheduleBlock.h"
#include "IScheduleOwner.h"
#include "JSONValue.h"

namespace {
struct Owner : IScheduleOwner {
    CLogger* GetLogger() override { return nullptr; }
    IBlockHost* GetBlockHost() override { return nullptr; }
    PlaylistRegistry& GetPlaylistRegistry() override { return registry; }
    PlaylistRegistry registry;
};

// Best of `rounds` timings of `runs` calls, in microseconds per call.
double BestMicros(int rounds, int runs, const std::function<void()>& work) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i) work();
        double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / runs;
        best = std::min(best, us);
    }
    return best;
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
                    ",\"volume\":" + std::to_string(rng() % 101) + ",\"duration\":" +
                    std::to_string(5000 + rng() % 25000) + "}";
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
    CSchedule* schedule = nullptr;
    CSchedule::Create(0, false, "bench", "", &owner, &schedule);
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
    schedule->Release();

    // One day-long shuffled playlist block of 5,000 items of 2-5 minutes.
    std::mt19937 rng(11);
    auto* block = new CScheduleBlock(nullptr, nullptr, "pl");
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
    block->Release();
    return sink == 0 ? 1 : 0;
}
