// Control commands and pushes on the real server over loopback sockets:
//  - SET_PLAYLIST built and sent, cost per entry of a 1000-entry view against a 10-entry view
//    (about 1.0 means the cost grows linearly with the view);
//  - SET_STATE pushed, cost per subscriber with 100 subscribers against 1;
//  - a main-loop pass (journal push and poll) while 1000 journal records go to 100 subscribers,
//    against the same pass with no subscriber.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "CControlServer.h"
#include "IControlApplication.h"
#include "IControlInstance.h"
#include "json/JSONValue.h"
#include "platform/event/CEventLoop.h"

namespace {

// Stands in for one instance: the state, playlist titles and journal lines are public fields that
// the benchmarks fill, and every other member returns a fixed answer.
class BenchInstance : public IControlInstance {
public:
    std::string id = "1";
    JSONValue state = MakeJSONObject();
    std::vector<std::string> titles;
    std::vector<std::string> journal;

    // The state carries playback, volume and mute so that a SET_STATE push has fields to
    // serialize.
    BenchInstance() {
        state["playback"] = "1";
        state["volume"] = 0.5;
        state["mute"] = false;
    }
    const std::string& GetId() const override { return id; }
    JSONValue& GetState() override { return state; }
    bool SetVolume(float) override { return true; }
    void SetMute(bool) override {}
    JSONValue GetConfigs(const std::string&) override { return MakeJSONObject(); }
    bool SetConfigs(const std::string&, const JSONValue&) override { return true; }
    bool TestPlay(const std::string&, bool, int, int, int64_t) override { return false; }
    void StopTestPlay() override {}
    void OpenVideo() override {}
    int64_t GetTimeOffset() override { return 7200; }
    // Skips the build and returns false when position is already 1, the value it leaves after a
    // build; the benchmarks set the session's playlist position to -1 before each send so that
    // every send builds again. Each entry starts 180000 after the one before, so entry 2 has st
    // 1700000000000 + 2 × 180000 = 1700000360000, and O matches GetTimeOffset.
    bool BuildPlaylist(std::string& text, int64_t& position) override {
        if (position == 1) return false;
        int64_t start = 1700000000000;
        for (size_t i = 0; i < titles.size(); ++i) {
            // Commas go only between entries, so the text gets a bare comma-separated list of
            // objects.
            if (i) text += ',';
            text += "{\"O\":7200,\"sst\":0,\"st\":" + std::to_string(start + int64_t(i) * 180000) +
                    ",\"sp\":0,\"T\":0,\"title\":" + QuoteJSONString(titles[i]) +
                    ",\"fi\":" + QuoteJSONString("music/" + std::to_string(i) + ".mp3") + ",\"d\":180000}";
        }
        position = 1;
        return true;
    }
    JSONValue GetPlaybackInfo() override { return JSONValue(); }
    // Appends every record from position to the end and moves position to the end. With 1000 lines
    // and position 0 it adds 1000 records and leaves 1000, and later calls return false until
    // position is reset.
    bool GetJournalRecords(uint64_t& position, JSONValue& records) override {
        if (position >= journal.size()) return false;
        for (size_t i = position; i < journal.size(); ++i) records.GetArray().PushBack(JSONValue(journal[i]));
        position = journal.size();
        return true;
    }
    uint64_t GetJournalSequence() override { return journal.size(); }
    std::string GetAuthStatusText() override { return "OK"; }
    int64_t GetFinishTimestamp() override { return 0; }
    std::string GetServerUrl() override { return std::string(); }
    std::string GetLoginUri() override { return std::string(); }
    std::string GetAccountIdentity() override { return std::string(); }
};

class BenchApplication : public IControlApplication {
public:
    BenchInstance instance;
    std::string GetVersionText() override { return "1.0.0.1"; }
    std::string GetCurrentInstanceId() override { return "1"; }
    JSONValue GetInstanceListJson(const std::string&) override { return JSONValue(); }
    // Only id "1" resolves, the id that PushState and PushJournal are given below.
    IControlInstance* GetControlInstance(const std::string& id) override { return id == "1" ? &instance : nullptr; }
};

// Owns a server on a loopback port and `clients` connected sockets that have sent INIT and been
// drained. Members are destroyed in reverse order, so the app and loop outlive the server that
// refers to them.
struct Rig {
    BenchApplication app;
    CEventLoop loop;
    CControlServer server{loop, &app, nullptr};
    std::vector<int> fds;

    explicit Rig(size_t clients) {
        // Port 0 here; the port actually bound is read back with GetListenPort.
        server.CAITCPServer::Start(0, "");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server.GetListenPort());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (size_t i = 0; i < clients; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            // A 4 MiB receive buffer (4 << 20) lets each client hold many pushes between drains.
            int big = 4 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            // After each connect the loop runs until the server lists one client per socket, so
            // every client is accepted before the next one connects.
            fds.push_back(fd);
            while (server.GetClients().size() < fds.size()) loop.RunOnce(0);
        }
        // sizeof init counts the terminating NUL, which is sent along as the message delimiter.
        const char init[] = "{\"cmd\":\"INIT\",\"client\":\"monitor\"}";
        for (int fd : fds) send(fd, init, sizeof init, MSG_NOSIGNAL);
        // Fifty passes give the server time to read every INIT and answer it; Drain then discards
        // those answers so the timed runs start with empty sockets.
        for (int i = 0; i < 50; ++i) loop.RunOnce(0);
        Drain();
    }
    // Closes only the client sockets; the server and loop go with the members.
    ~Rig() {
        for (int fd : fds) close(fd);
    }
    // Reads each socket without blocking until recv returns 0 or an error, which includes EAGAIN
    // once nothing is queued.
    void Drain() {
        char buf[1 << 16];
        for (int fd : fds)
            while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
    }
    // Sets the flag on the first count clients and clears all flags on the rest. Subscribe(1, f)
    // with 100 clients therefore leaves one subscriber and 99 clients with no flags.
    void Subscribe(size_t count, uint32_t flag) {
        for (size_t i = 0; i < server.GetClients().size(); ++i) {
            CControlSession* s = CControlServer::GetSession(server.GetClients()[i]);
            s->SetFlags(i < count ? flag : 0);
        }
    }
};

void PlaylistPerEntry() {
    // Separate rigs keep the 1000-entry and 10-entry playlists apart; the titles contain quotes,
    // so QuoteJSONString has escaping to do.
    Rig big(1), small(1);
    for (int i = 0; i < 1000; ++i) big.app.instance.titles.push_back("Artist " + std::to_string(i) + " - \"Song\"");
    for (int i = 0; i < 10; ++i) small.app.instance.titles.push_back("Artist " + std::to_string(i) + " - \"Song\"");
    // Resetting the playlist position before each send forces a full rebuild, and draining keeps
    // the single client's buffer from filling.
    auto run = [](Rig& rig, int times) {
        CAITCPClientRecord* client = rig.server.GetClients()[0];
        for (int i = 0; i < times; ++i) {
            CControlServer::GetSession(client)->SetPlaylistPosition(-1);
            rig.server.SendPlaylist(client);
            rig.Drain();
        }
    };
    double ours = 0, reference = 0;
    // 20 runs of the big view and 2000 of the small one both cover 20000 entries, so an equal cost
    // per entry gives a ratio near 1.
    benchratio::BestOf(
        7, [&] { run(big, 20); }, [&] { run(small, 2000); }, ours, reference);
    // Per entry: 20 x 1000 entries against 2000 x 10 entries.
    ours = ours / 20000 * 1e6;
    // The same scaling to microseconds per entry as ours.
    reference = reference / 20000 * 1e6;
    benchratio::Print("set_playlist_per_entry_1000_vs_10_entries", ours / reference, ours, reference, "us/entry");
}

void StatePerSubscriber() {
    Rig rig(100);
    const int pushes = 200;
    auto run = [&](size_t subscribers) {
        rig.Subscribe(subscribers, CControlSession::SUBSCRIBE_STATE);
        for (int i = 0; i < pushes; ++i) {
            rig.server.PushState("1", rig.app.instance.state);
            // Draining after every 20th push (i = 19, 39, …) bounds what sits unread in the 100
            // sockets.
            if (i % 20 == 19) rig.Drain();
        }
        rig.Drain();
    };
    double ours = 0, reference = 0;
    benchratio::BestOf(
        7, [&] { run(100); }, [&] { run(1); }, ours, reference);
    // ours covers 200 pushes × 100 subscribers = 20000 deliveries, and the reference 200 pushes to
    // one subscriber. Both therefore become microseconds per subscriber per push.
    ours = ours / (pushes * 100.0) * 1e6;
    reference = reference / pushes * 1e6;
    benchratio::Print("set_state_per_subscriber_100_vs_1", ours / reference, ours, reference, "us/subscriber");
}

void JournalPass() {
    Rig rig(100);
    for (int i = 0; i < 1000; ++i)
        rig.app.instance.journal.push_back("1700000000:PLAY_FILE:music/track " + std::to_string(i) + ".mp3");
    auto pass = [&](size_t subscribers) {
        rig.Subscribe(subscribers, CControlSession::SUBSCRIBE_JOURNAL);
        // Every session's journal position goes back to 0, subscribed or not, so each pass finds
        // all 1000 records unsent.
        for (CAITCPClientRecord* c : rig.server.GetClients()) CControlServer::GetSession(c)->SetJournalPosition(0);
        rig.server.PushJournal("1");
        // One loop pass after the push, as in the main loop.
        rig.loop.RunOnce(0);
        rig.Drain();
    };
    double ours = 0, reference = 0;
    benchratio::BestOf(
        9, [&] { pass(100); }, [&] { pass(0); }, ours, reference);
    // Times are scaled by 1e3 to milliseconds for the printed pair.
    benchratio::Print("journal_pass_100_subscribers_vs_none", ours / reference, ours * 1e3, reference * 1e3, "ms");
}

void BM_PlaylistBuild(benchmark::State& state) {
    Rig rig(1);
    // The argument is the entry count, 10 or 1000.
    for (int i = 0; i < state.range(0); ++i) rig.app.instance.titles.push_back("Title " + std::to_string(i));
    CAITCPClientRecord* client = rig.server.GetClients()[0];
    for (auto _ : state) {
        CControlServer::GetSession(client)->SetPlaylistPosition(-1);
        rig.server.SendPlaylist(client);
        rig.Drain();
    }
}
BENCHMARK(BM_PlaylistBuild)->Arg(10)->Arg(1000);

}  // namespace

// The registered google benchmarks run first, then the three ratio measurements print their own
// lines.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    PlaylistPerEntry();
    StatePerSubscriber();
    JournalPass();
    return 0;
}
