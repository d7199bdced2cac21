// JSON value text form against rapidjson's own Document and Writer on the same text, in the
// same run. Prints "name: ratio (ours X, reference Y)" with the mean time per operation.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <string>

#include "json/JSONValue.h"

namespace {

// A schedule-shaped document of at least `minBytes`: a day with blocks of playlist items.
std::string MakeSchedule(size_t minBytes) {
    std::string s = R"({"id":"sch-2031-05-04","date":"2031-05-04","version":17,"tz":-180,"volume":0.85,"blocks":[)";
    // The size is checked before each block, so the text always passes `minBytes` by up to one
    // block plus the closing tail; a 1 MiB target ends slightly above 1 MiB.
    for (int block = 0; s.size() < minBytes; ++block) {
        if (block) s += ',';
        char head[256];
        // Block 0 gets hour 0, minute 0 and type "ad" (every third block is "ad", the rest
        // "music"); odd blocks get shuffle true.
        snprintf(
            head, sizeof head,
            R"({"start":"%02d:%02d:00","end":"%02d:%02d:00","type":"%s","shuffle":%s,"playlist":"pl-%d","items":[)",
            block / 60 % 24, block % 60, block / 60 % 24, (block + 1) % 60, block % 3 ? "music" : "ad",
            block % 2 ? "true" : "false", block);
        s += head;
        for (int item = 0; item < 20; ++item) {
            if (item) s += ',';
            char buf[512];
            snprintf(
                buf, sizeof buf,
                R"({"id":%d,"file":"media\/%d\/track-%d.mp3","title":"\u041f\u0435\u0441\u043d\u044f %d","len":%d.%d,"gain":%d,"fade_in":null,"hours":[9,10,11,12],"md5":"9e107d9d372bb6826bd81d3542a419d6"})",
                block * 100 + item, block, item, item, 120 + item * 7, item % 10, -(item % 6));
            s += buf;
        }
        s += "]}";
    }
    // Closes the blocks array and adds a \n escape in the last string.
    s += R"(],"hourly_volume":[0.5,0.5,0.6,0.7,1,1,1,1,0.9,0.8,0.7,0.6],"notes":"line1\nline2"})";
    return s;
}

// Built once on the first call, from main's table, so generating it is never timed and every
// benchmark sees the same text.
const std::string& Schedule() {
    static const std::string text = MakeSchedule(1 << 20);
    return text;
}

const std::string& Message() {
    static const std::string text =
        R"({"cmd":"SET_VOLUME","instance":"default","volume":0.75,"mute":false,"seq":123456,"ts":1893456000})";
    return text;
}

// Parses the whole text on every iteration. DoNotOptimize keeps the compiler from dropping the
// result.
void OursParse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        JSONValue v = ParseJSON(text);
        benchmark::DoNotOptimize(v);
    }
}

// A fresh Document on every iteration puts rapidjson's allocation inside the timing, as it is for
// ours.
void ReferenceParse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(text.data(), text.size());
        benchmark::DoNotOptimize(d);
    }
}

// Parses once outside the loop, so only serialisation is timed.
void OursWrite(benchmark::State& state, const std::string& text) {
    JSONValue v = ParseJSON(text);
    for (auto _ : state) {
        std::string out = SerializeJSON(v);
        benchmark::DoNotOptimize(out);
    }
}

void ReferenceWrite(benchmark::State& state, const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    for (auto _ : state) {
        // Copying into std::string makes both sides end with the same kind of result.
        rapidjson::StringBuffer buffer(nullptr, 256);
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d.Accept(writer);
        std::string out(buffer.GetString(), buffer.GetSize());
        benchmark::DoNotOptimize(out);
    }
}

// Keeps each benchmark's mean real time per iteration, in nanoseconds.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Aggregate rows and failed runs are skipped. The time is converted to ns: 3.5 in microseconds
    // is 3.5*1e9/1e6 = 3500.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times[r.benchmark_name()] =
                    r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
    // Keyed by the registered name, such as "parse_schedule_1MiB/ours".
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    struct Pair {
        const char* name;
        void (*ours)(benchmark::State&, const std::string&);
        void (*reference)(benchmark::State&, const std::string&);
        const std::string& text;
    } pairs[] = {
        {"parse_schedule_1MiB", OursParse, ReferenceParse, Schedule()},
        {"serialise_schedule_1MiB", OursWrite, ReferenceWrite, Schedule()},
        {"parse_message_100B", OursParse, ReferenceParse, Message()},
        {"serialise_message_100B", OursWrite, ReferenceWrite, Message()},
    };
    for (const Pair& p : pairs) {
        // These suffixes must match the keys read back from the reporter below.
        benchmark::RegisterBenchmark((std::string(p.name) + "/ours").c_str(), p.ours, p.text);
        benchmark::RegisterBenchmark((std::string(p.name) + "/reference").c_str(), p.reference, p.text);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const Pair& p : pairs) {
        double ours = reporter.times[std::string(p.name) + "/ours"];
        double reference = reporter.times[std::string(p.name) + "/reference"];
        // operator[] yields 0 for a benchmark that did not run (filtered out or failed), so its
        // line is skipped. A ratio above 1 means ours is slower.
        if (ours <= 0 || reference <= 0) continue;
        printf("%s: %.2f (ours %.0f ns, reference %.0f ns)\n", p.name, ours / reference, ours, reference);
    }
    benchmark::Shutdown();
    return 0;
}
