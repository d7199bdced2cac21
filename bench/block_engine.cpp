// Block queue and playback tracker costs, each against a reference measured in the same run.
//  playlist_view: BuildPlaylist of 1,000 upcoming entries and 100 records ÷ serialising the
//  same 1,100 records through the JSON value.
//  history_insert: InsertHistoryRecord per row ÷ a bare prepared insert loop on the same file
//  (default durability both sides).
//  history_drain: rows per minute the sender posts from a 1,000-row backlog to a local server
//  that answers "OK", on a simulated clock ÷ the 6 rows per minute the upload pace allows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchTiming.h"
#include "content/CScheduleBlock.h"
#include "content/CStorageDB.h"
#include "content/IPlaybackContext.h"
#include "http/CHttpDriver.h"
#include "http/CHttpSession.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"
#include "platform/event/CEventLoop.h"
#include "playback/CBlockEngine.h"
#include "playback/CPlaybackTracker.h"
#include "time/Clock.h"

namespace {
// Context handed to the tracker and engine: storage stays null until the drain section sets it,
// and member initialisation follows declaration order, so the driver is built on the loop and the
// session on the driver before any request can run.
struct Host : IPlaybackContext {
    CLogger* GetLogger() override { return nullptr; }
    CStorageDB* GetStorage() override { return storage; }
    CHttpSession* GetSession() override { return &session; }
    int32_t GetTimeZoneOffset() override { return 3600; }
    std::string GetMediaDirectory() override { return "/"; }
    std::shared_ptr<CFileDecoder> CreateDecoder() override { return nullptr; }
    IItemStartListener* GetItemStartListener() override { return nullptr; }
    IFileReloader* GetFileReloader() override { return nullptr; }
    CStorageDB* storage = nullptr;
    CEventLoop loop;
    CHttpDriver driver{loop};
    CHttpSession session{&driver};
};

// Context for the schedule block, with no storage, session or logger behind it.
struct BlockHost : IPlaybackContext {
    CLogger* GetLogger() override { return nullptr; }
    CStorageDB* GetStorage() override { return nullptr; }
    CHttpSession* GetSession() override { return nullptr; }
    int32_t GetTimeZoneOffset() override { return 0; }
    std::string GetMediaDirectory() override { return "/"; }
    std::shared_ptr<CFileDecoder> CreateDecoder() override { return nullptr; }
    IItemStartListener* GetItemStartListener() override { return nullptr; }
    IFileReloader* GetFileReloader() override { return nullptr; }
};

// Builds a distinct item from `i`. For i = 4 that is "music/file4.mp3", duration 180004 and volume
// 100 (4 % 3 is 1); for i = 3 the volume is 80 because 3 % 3 is 0.
CMediaItem Item(int i, int32_t type) {
    CMediaItem item;
    item.fileName = "music/file" + std::to_string(i) + ".mp3";
    item.title = "Title number " + std::to_string(i);
    item.duration = 180000 + i;
    item.type = type;
    item.volume = i % 3 ? 100 : 80;
    return item;
}

// A plain HTTP server on 127.0.0.1 that answers every request with "OK".
class OkServer {
public:
    // The port in the zeroed address is 0, so the kernel picks a free port and getsockname reads
    // it back. listen runs before the thread starts, so the first accept has a listening socket.
    OkServer() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        listen(m_fd, 16);
        m_thread = std::thread([this] { Run(); });
    }
    // m_stop is set before shutdown wakes the thread blocked in accept; that accept then fails and
    // Run returns, so join cannot hang.
    ~OkServer() {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    int Port() const { return m_port; }

private:
    // Serves one request per connection and closes it after the reply, so every client request
    // needs a new connection.
    void Run() {
        while (!m_stop) {
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            std::string request;
            char buffer[4096];
            // Headers, then the body its Content-Length announces.
            for (;;) {
                ssize_t n = recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
                size_t head = request.find("\r\n\r\n");
                if (head == std::string::npos) continue;
                size_t at = request.find("Content-Length: ");
                // The offset 16 skips the text "Content-Length: ". With "Content-Length: 42" the
                // loop ends once the buffer holds the header end plus 4 plus 42 bytes. With no
                // such header the length is 0 and the header end alone suffices.
                size_t length = at == std::string::npos ? 0 : std::strtoul(request.c_str() + at + 16, nullptr, 10);
                if (request.size() >= head + 4 + length) break;
            }
            const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
            // sizeof reply counts the array's closing NUL, so one is subtracted to send only the
            // response text.
            send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
            close(c);
        }
    }
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
}  // namespace

int main() {
    // mkdtemp replaces the XXXXXX in place. The directory holds both database files and is removed
    // with rm -rf before main returns.
    char tmpl[] = "/tmp/bench-block-engine-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;

    {
        Host host;
        BlockHost blockHost;
        CPlaybackTracker tracker(&host);
        CBlockEngine engine(&host, nullptr, &tracker);
        // Records 100 starts spaced 180 apart. Every tenth item (i = 0, 10, …) gets type 1 and
        // last argument 2 + i. All others get type 0 and last argument 1.
        for (int i = 0; i < 100; ++i)
            tracker.OnItemStarted(Item(i, i % 10 ? 0 : 1), nullptr, 1000 + i * 180, 1000 + i * 180, i % 10 ? 1 : 2 + i);
        auto block = std::make_shared<CScheduleBlock>(&blockHost, nullptr, "P");
        for (int i = 0; i < 1000; ++i) block->AddItem(Item(100 + i, 0));
        // Truncates the current time to whole seconds, adds 3600 s and converts back to ms. A
        // clock of 1,700,000,000,123 ms gives 1,700,003,600,000.
        const int64_t start = (ServerNowMs() / 1000 + 3600) * 1000;
        block->SetTimes(start, 0, 86400000);
        engine.Enqueue(block, start);
        std::string warm;
        engine.BuildPlaylist(warm);  // the upcoming list is built once and kept
        // Best of 5 rounds of 20 calls, in microseconds per call, so one slow round does not
        // count.
        const double ours = BestMicros(5, 20, [&] {
            std::string out;
            engine.BuildPlaylist(out);
        });
        // The reference serialises the same 1,100 records: the tracker's 100 copied out plus 1,000
        // built from the same items as the block.
        std::vector<PlaybackRecord> same;
        for (const PlaybackRecord* r : tracker.GetRecords()) same.push_back(*r);
        for (int i = 0; i < 1000; ++i) same.emplace_back(Item(100 + i, 0), 1, 3600);
        for (PlaybackRecord& r : same) r.decoder = nullptr;
        const double reference = BestMicros(5, 20, [&] {
            JSONValue list = MakeJSONArray();
            // Array entries are keyed by their index as text, "0" to "1099".
            for (size_t i = 0; i < same.size(); ++i) list[std::to_string(i)] = same[i].ToJson();
            std::string out = SerializeJSON(list);
        });
        printf("playlist_view: %.2f (ours %.0f us, reference %.0f us)\n", ours / reference, ours, reference);
    }

    {
        // Each timing covers kRows / 4 = 50 inserts. Over 5 rounds each side adds 250 rows to the
        // same table.
        const int kRows = 200;
        CStorageDB storage(nullptr);
        if (!storage.Open(dir + "/storage.db")) return 1;
        HistoryRow row;
        row.fileName = "music/file.mp3";
        row.title = "A title";
        row.type = 1;
        row.duration = 5000;
        row.timestamp = 1700000000;
        sqlite3* db = nullptr;
        // A second, separate connection to the file storage just opened. The prepared statement
        // needs the history table with these six columns to exist there.
        sqlite3_open((dir + "/storage.db").c_str(), &db);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO history(file_name, title, type, duration, campaign, timestamp) "
                           "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                           -1, &insert, nullptr);
        auto bare = [&] {
            sqlite3_bind_text(insert, 1, row.fileName.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, row.title.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 3, row.type);
            sqlite3_bind_int(insert, 4, row.duration);
            sqlite3_bind_int64(insert, 5, row.campaign);
            sqlite3_bind_int64(insert, 6, row.timestamp);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        };
        // Rounds alternate between the two, so disk flush noise falls on both alike.
        double ours = 1e300, reference = 1e300;
        for (int round = 0; round < 5; ++round) {
            ours = std::min(ours, BestMicros(1, kRows / 4, [&] { storage.InsertHistoryRecord(row); }));
            reference = std::min(reference, BestMicros(1, kRows / 4, bare));
        }
        sqlite3_finalize(insert);
        sqlite3_close(db);
        printf("history_insert: %.2f (ours %.0f us, reference %.0f us)\n", ours / reference, ours, reference);
    }

    {
        CStorageDB storage(nullptr);
        const std::string path = dir + "/drain.db";
        if (!storage.Open(path)) return 1;
        // Open then Close leaves the schema in the file. The backlog is then written directly, and
        // BEGIN/COMMIT makes the 1,000 inserts a single commit rather than one each.
        storage.Close();
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < 1000; ++i)
            sqlite3_exec(db,
                         ("INSERT INTO history(file_name, title, type, duration, campaign, timestamp) VALUES('f" +
                          std::to_string(i) + "', 't', 0, 1000, 0, " + std::to_string(1700000000 + i) + ")")
                             .c_str(),
                         nullptr, nullptr, nullptr);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        // Reopened only after the direct writes are committed and closed, so the tracker starts
        // with the full 1,000-row backlog.
        storage.Open(path);
        OkServer server;
        Host host;
        host.storage = &storage;
        host.session.SetBaseURL("http://127.0.0.1:" + std::to_string(server.Port()) + "/api/");
        CPlaybackTracker tracker(&host);
        // Ten simulated minutes, one tick per simulated second; each reply is awaited.
        const int64_t kMinutes = 10;
        // Simulated time runs from 0 to 599,000 ms in steps of 1,000: 600 ticks. After each tick
        // the loop runs up to 2,000 one-millisecond passes while a request is active, so an upload
        // normally finishes before the next tick.
        for (int64_t now = 0; now < kMinutes * 60000; now += 1000) {
            tracker.Tick(now);
            for (int i = 0; i < 2000 && host.session.GetActiveRequestCount() > 0; ++i) {
                host.loop.RunOnce(1);
            }
        }
        sqlite3_open(path.c_str(), &db);
        sqlite3_stmt* count = nullptr;
        // Counts the rows marked sent = 1, which is the drained total.
        sqlite3_prepare_v2(db, "SELECT count(*) FROM history WHERE sent = 1", -1, &count, nullptr);
        sqlite3_step(count);
        const double sent = sqlite3_column_int(count, 0);
        sqlite3_finalize(count);
        sqlite3_close(db);
        // Ten minutes: 60 sent rows give 6.0 rows/min and a ratio of 1.00.
        const double perMinute = sent / kMinutes;
        printf("history_drain: %.2f (ours %.1f rows/min, reference %.1f rows/min)\n", perMinute / 6.0, perMinute, 6.0);
    }
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
