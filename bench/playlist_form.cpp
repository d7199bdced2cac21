// The operator's playlist tab fed directly (the service caps a view at 1,000 entries, so large
// lists only come this way), under the offscreen platform.
//  steady_10000_vs_100: a repeated SET_PLAYLIST of 10,000 entries ÷ the same for 100 entries
//    (target at most 150, and at most 250 ms absolute).
//  playback_10000: one SET_PLAYBACK_INFO over 10,000 rows ÷ 10 ms (target at most 1).
//  first_build_10000: the first SET_PLAYLIST of 10,000 entries ÷ 3 s (target at most 1).
#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchRatio.h"
#include "json/JSONValue.h"
#include "tabs/PlaylistForm.h"

namespace {

JSONArray Entries(int count, int position) {
    std::string text = "[";
    for (int id = 1; id <= count; ++id) {
        if (id != 1) text += ",";
        text += "{\"ID\":" + std::to_string(id) + ",\"title\":\"Track " + std::to_string(id) + "\",\"file\":\"f" +
                std::to_string(id) + ".mp3\",\"T\":" + std::to_string(id % 3) +
                ",\"V\":100,\"sst\":" + std::to_string(1700000000 + 180 * id) +
                ",\"O\":0,\"P\":" + std::to_string(id < position ? 1 : 0) + "}";
    }
    return ParseJSON(text + "]").GetArray();
}

double Seconds(const std::function<void()>& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    JSONArray big = Entries(10000, 5000), bigNext = Entries(10000, 5001);
    JSONArray small = Entries(100, 50), smallNext = Entries(100, 51);

    PlaylistForm bigForm, smallForm;
    bigForm.show();
    smallForm.show();
    double first = Seconds([&] { bigForm.ShowPlaylist(big); });
    smallForm.ShowPlaylist(small);
    app.processEvents();

    bool flip = false;
    double ours = 0, reference = 0;
    benchratio::BestOf(
        5, [&] { bigForm.ShowPlaylist((flip = !flip) ? bigNext : big); },
        [&] { smallForm.ShowPlaylist(flip ? smallNext : small); }, ours, reference);
    benchratio::Print("steady_10000_vs_100", ours / reference, ours * 1000, reference * 1000, "ms");
    std::printf("steady_10000_ms: %.1f (target at most 250)\n", ours * 1000);

    JSONArray records = ParseJSON(R"([{"ID":5000,"P":1,"D":200,"play":true},{"ID":5001,"P":0}])").GetArray();
    JSONArray moved = ParseJSON(R"([{"ID":5001,"P":1,"D":200,"play":true},{"ID":5002,"P":0}])").GetArray();
    double playback = 1e30;
    for (int i = 0; i < 10; ++i)
        playback = std::min(playback, Seconds([&] { bigForm.ShowPlaybackInfo(i % 2 ? moved : records); }));
    benchratio::Print("playback_10000", playback / 0.010, playback * 1000, 10.0, "ms");
    benchratio::Print("first_build_10000", first / 3.0, first * 1000, 3000.0, "ms");
    return 0;
}
