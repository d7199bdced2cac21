// storage.db costs, each against a reference measured in the same run on a file of the same schema.
//  save_schedule_5000: CStorageDB::SaveSchedule (complete) of a schedule with 5,000 file-block items
//  ÷ a bare sqlite3 loop that deletes the old rows and inserts the same rows with prepared
//  statements in one transaction.
//  check_file_5000: CStorageDB::CheckFile over 5,000 stored items ÷ a bare loop of one prepared
//  SELECT per item (bind, step, read key and title, reset).
//  scrambled_download: a 32 MiB media file fetched by the download job (CPlaylistDownload, a forced
//  file reload driven by the loop of its HTTP driver, waiting at most 1 ms per pass:
//  scrambled into a partial file, recorded, moved into place) ÷ "curl -o" of the same file from
//  the same fake HTTPS server. For this one the ratio is our throughput / curl's (higher is better).
// Otherwise ratio = ours / reference (lower is better).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "content/CMediaItem.h"
#include "content/CPlaylistDownload.h"
#include "content/CSchedule.h"
#include "content/CScheduleBlock.h"
#include "content/CStorageDB.h"
#include "content/IDownloadContext.h"
#include "content/IScheduleResources.h"
#include "http/CHttpDriver.h"
#include "http/CHttpSession.h"
#include "platform/event/CEventLoop.h"

namespace {
// 5000 items at kPerBlock each gives 500 blocks.
constexpr int kItems = 5000;
constexpr int kPerBlock = 10;

// Minimal schedule owner: no logger and no playback context, and the registry it hands out is the
// one it owns.
struct Owner : IScheduleResources {
    CLogger* GetLogger() override { return nullptr; }
    IPlaybackContext* GetPlaybackContext() override { return nullptr; }
    PlaylistRegistry& GetPlaylistRegistry() override { return registry; }
    PlaylistRegistry registry;
};

// Best of `rounds` timings of one call, in milliseconds.
double BestMs(int rounds, const std::function<void()>& work) {
    // Starts far above any real time so the first round always replaces it.
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// Each index gives a distinct name, which is the `file_name` key that both check loops look up.
std::string ItemName(int n) { return "media/spot-" + std::to_string(n) + ".mp3"; }

std::shared_ptr<CSchedule> MakeSchedule(Owner* owner) {
    std::shared_ptr<CSchedule> schedule;
    // The id "day-1" and hash "hash-1" are the same literals that BareSave binds, so both files
    // get the same schedule row.
    CSchedule::Create(1800000000, false, "day-1", "hash-1", owner, schedule);
    for (int b = 0; b < kItems / kPerBlock; ++b) {
        auto block = std::make_shared<CScheduleBlock>(nullptr, schedule.get());
        block->SetScheduleId("day-1");
        // Blocks are spaced 17000 apart by their index, e.g. block 3 gets 51000.
        block->SetTimes(1800000000000LL, b * 17000, 0);
        for (int f = 0; f < kPerBlock; ++f) {
            CMediaItem item;
            item.fileName = ItemName(b * kPerBlock + f);
            item.title = "Spot " + std::to_string(b * kPerBlock + f);
            item.duration = 1500;
            item.type = ITEM_AD;
            // Campaign runs from 1000 to 1009 within each block, so the rows are not all the same.
            item.campaign = 1000 + f;
            item.volume = 90;
            block->AddItem(item);
        }
        schedule->AddBlock(std::move(block));
    }
    return schedule;
}

// Return codes and error text are ignored; this only drives the reference loop and the test
// inserts.
void Exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The same rows as SaveSchedule writes, with nothing around them.
void BareSave(sqlite3* db, CSchedule* schedule) {
    // The six statements are prepared once per call and reused for every row, which is the
    // cheapest way sqlite3 offers to write these rows.
    sqlite3_stmt *del1, *del2, *del3, *ins, *block, *media;
    sqlite3_prepare_v2(db, "DELETE FROM `schedules` WHERE `id`=?1;", -1, &del1, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM `blocks` WHERE `schedule_id`=?1;", -1, &del2, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM `media2block` WHERE `schedule_id`=?1;", -1, &del3, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO `schedules`(`id`,`hash`,`date`,`bg_volume`,`downloaded`,`random_str`) "
                       "VALUES(?1,?2,?3,?4,1,'');",
                       -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO `blocks` VALUES(?1,?2,NULL,?3,?4,0);", -1, &block, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO `media2block` VALUES(?1,?2,?3,?4,?5,?6,?7);", -1, &media, nullptr);
    // Without the transaction each insert would commit on its own and the reference would be far
    // slower than a fair baseline.
    Exec(db, "BEGIN TRANSACTION;");
    // Old rows of "day-1" are deleted first, so each round starts from the same table contents
    // instead of piling up rows.
    for (sqlite3_stmt* del : {del1, del2, del3}) {
        sqlite3_bind_text(del, 1, "day-1", -1, SQLITE_STATIC);
        sqlite3_step(del);
    }
    sqlite3_bind_text(ins, 1, "day-1", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, "hash-1", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 3, schedule->GetDate());
    // bg_volume is bound as the text "100".
    sqlite3_bind_text(ins, 4, "100", -1, SQLITE_STATIC);
    sqlite3_step(ins);
    const auto& blocks = schedule->GetBlocks();
    for (size_t i = 0; i < blocks.size(); ++i) {
        auto& items = blocks[i]->Items();
        for (size_t j = 0; j < items.size(); ++j) {
            // Each media row carries the block index i and the item's position j within that
            // block.
            sqlite3_bind_text(media, 1, "day-1", -1, SQLITE_STATIC);
            sqlite3_bind_int(media, 2, static_cast<int>(i));
            sqlite3_bind_text(media, 3, items[j].fileName.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int(media, 4, items[j].type);
            sqlite3_bind_int64(media, 5, items[j].campaign);
            sqlite3_bind_int(media, 6, static_cast<int>(j));
            sqlite3_bind_int(media, 7, items[j].volume);
            sqlite3_step(media);
            // Resetting after each step lets the same statement run again with new bindings; every
            // parameter is bound again before the next step.
            sqlite3_reset(media);
        }
        // The block row is written after its ten media rows.
        sqlite3_bind_text(block, 1, "day-1", -1, SQLITE_STATIC);
        sqlite3_bind_int(block, 2, static_cast<int>(i));
        sqlite3_bind_int(block, 3, blocks[i]->GetStartOffset());
        sqlite3_bind_int(block, 4, blocks[i]->GetEndOffset());
        sqlite3_step(block);
        sqlite3_reset(block);
    }
    Exec(db, "COMMIT;");
    // Statements are finalized on every call, so preparing them is part of each timed round.
    for (sqlite3_stmt* s : {del1, del2, del3, ins, block, media}) sqlite3_finalize(s);
}

// Download context for the benchmark: no logger, journal events are dropped, and every playlist
// hash is reported as current.
struct Context : IDownloadContext {
    CLogger* GetLogger() override { return nullptr; }
    CHttpSession* GetSession() override { return session; }
    CStorageDB* GetStorage() override { return storage; }
    std::string GetMediaDirectory() override { return mediaDirectory; }
    void AddJournalEvent(const char*, const std::string&) override {}
    bool IsPlaylistHashCurrent(const std::string&, const std::string&) override { return true; }
    CHttpSession* session = nullptr;
    CStorageDB* storage = nullptr;
    std::string mediaDirectory;
};

// Returns the whole file, or an empty string if it cannot be opened.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value of "name": <number> or "name": "<text>" in a small JSON text.
std::string JsonField(const std::string& text, const std::string& name) {
    // Finds the quoted name followed by a colon; an absent field gives an empty string.
    size_t at = text.find("\"" + name + "\":");
    if (at == std::string::npos) return std::string();
    // name.size() + 3 steps over the name, its two quotes and the colon. Then spaces are skipped,
    // e.g. in {"https": 4433,} this lands on '4'.
    at = text.find_first_not_of(" ", at + name.size() + 3);
    // A quoted value runs to the next quote; an unquoted one runs to the next ',' or '}', so 4433
    // comes back as "4433".
    if (text[at] == '"') return text.substr(at + 1, text.find('"', at + 1) - at - 1);
    return text.substr(at, text.find_first_of(",}", at) - at);
}

void DownloadThroughput(const std::string& dir, CStorageDB& storage) {
    const size_t size = size_t(32) << 20;
    std::string data(size, '\0');
    // Every byte is computed from its index, so the file is the same on each run and is not one
    // repeated byte.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(dir + "/big.bin", std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
    // The scenario points the fake server's big.bin at the file just written.
    std::ofstream(dir + "/scenario.json") << "{\"media\":{\"big.bin\":{\"path\":\"" << dir << "/big.bin\"}}}";
    const std::string harness = std::string(MD_SOURCE_DIR) + "/tests/support/content_server_harness.py";
    const std::string work = dir + "/server";
    // If the harness fails to start, nothing is timed and no scrambled_download line is printed.
    if (std::system(("python3 '" + harness + "' start --workdir '" + work + "' --scenario '" + dir +
                     "/scenario.json' >/dev/null")
                        .c_str()) != 0) {
        fprintf(stderr, "fake content server did not start\n");
        return;
    }
    // The harness writes ports.json with the HTTPS port and its CA file, which both clients below
    // need.
    const std::string ports = ReadText(work + "/ports.json");
    const std::string port = JsonField(ports, "https");
    const std::string ca = JsonField(ports, "ca");
    // Exported before any request, so clients that honour CURL_CA_BUNDLE, such as the curl command
    // run below, accept the harness's certificate.
    setenv("CURL_CA_BUNDLE", ca.c_str(), 1);

    CEventLoop loop;
    CHttpDriver driver(loop);
    CHttpSession session(&driver);
    session.SetBaseURL("https://127.0.0.1:" + port + "/api/");
    Context context;
    context.session = &session;
    context.storage = &storage;
    context.mediaDirectory = dir + "/media/";
    // The block has no owner and no schedule; it only carries the one item to fetch.
    auto block = std::make_shared<CScheduleBlock>(nullptr, nullptr);
    CMediaItem item;
    item.fileName = "big.bin";
    item.duration = 1000;
    block->AddItem(item);
    bool ok = true;
    // Each round drops the previous job and then alternates one loop pass of at most 1 ms with a
    // forced restart call until the job reports it is finished. A false return ends the loop and,
    // because ok is kept, skips any later round.
    const double ours = BestMs(3, [&] {
        block->DestroyPlaylistDownload();
        while (ok) {
            loop.RunOnce(1);
            ok = block->StartPlaylistDownload(&context, true);
            if (block->GetPlaylistDownload()->IsFinished()) break;
        }
    });
    const std::string curl =
        "curl -s -o '" + dir + "/curl.bin' --cacert '" + ca + "' https://127.0.0.1:" + port + "/big.bin";
    // The && stops curl from running once any earlier step has failed, and a non-zero curl exit
    // also marks failure.
    const double reference = BestMs(3, [&] { ok = ok && std::system(curl.c_str()) == 0; });
    // The block and its download are released before the server is stopped.
    block.reset();
    if (std::system(("python3 '" + harness + "' stop --workdir '" + work + "' >/dev/null").c_str()) != 0) ok = false;
    if (!ok) {
        fprintf(stderr, "scrambled_download failed\n");
        return;
    }
    const double mb = static_cast<double>(size) / (1 << 20);
    // ours and reference are ms, so mb * 1000 / ms gives MiB/s, and reference / ours is our
    // throughput over curl's.
    printf("scrambled_download: %.2f (ours %.0f MiB/s, reference %.0f MiB/s)\n", reference / ours, mb * 1000 / ours,
           mb * 1000 / reference);
}

// Returns how many items have no row. For each found item it sets key and stored, where stored is
// true only when the stored title equals the item's title.
int BareCheck(sqlite3* db, std::vector<CMediaItem>& items) {
    sqlite3_stmt* select;
    sqlite3_prepare_v2(db, "SELECT `encryption_key`, `title` FROM `media` WHERE `file_name` = ?1 ;", -1, &select,
                       nullptr);
    int missing = 0;
    for (CMediaItem& item : items) {
        // The explicit byte length saves sqlite a strlen on each bind.
        sqlite3_bind_text(select, 1, item.fileName.c_str(), static_cast<int>(item.fileName.size()), SQLITE_STATIC);
        if (sqlite3_step(select) == SQLITE_ROW) {
            item.key = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
            item.stored = std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, 1))) == item.title;
        } else {
            ++missing;
        }
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    return missing;
}
}  // namespace

int main() {
    char dirTemplate[] = "/tmp/bench-storage.XXXXXX";
    if (!mkdtemp(dirTemplate)) return 1;
    const std::string dir = dirTemplate;
    const std::string oursPath = dir + "/ours.db";
    const std::string referencePath = dir + "/reference.db";

    Owner owner;
    std::shared_ptr<CSchedule> schedule = MakeSchedule(&owner);
    CStorageDB storage(nullptr);
    // This second CStorageDB opens the reference file only to create the same schema in it, and is
    // closed again before the raw handle takes over.
    CStorageDB referenceSchema(nullptr);
    if (!storage.Open(oursPath) || !referenceSchema.Open(referencePath)) return 1;
    referenceSchema.Close();
    sqlite3* reference = nullptr;
    sqlite3_open(referencePath.c_str(), &reference);

    const int rounds = 5;
    // Each round saves the same schedule again over the rows the previous round wrote.
    double ours = BestMs(rounds, [&] { storage.SaveSchedule(schedule.get(), true); });
    double bare = BestMs(rounds, [&] { BareSave(reference, schedule.get()); });
    printf("save_schedule_5000: %.2f (ours %.1f ms, reference %.1f ms)\n", ours / bare, ours, bare);

    std::vector<CMediaItem> items;
    for (const std::shared_ptr<CScheduleBlock>& block : schedule->GetBlocks())
        for (const CMediaItem& item : block->Items()) items.push_back(item);
    // The same media rows in both files, written in one transaction each.
    sqlite3* oursRaw = nullptr;
    // A second, raw connection to ours.db while storage still has it open, so both files get
    // identical media rows.
    sqlite3_open(oursPath.c_str(), &oursRaw);
    for (sqlite3* db : {oursRaw, reference}) {
        Exec(db, "BEGIN;");
        for (const CMediaItem& item : items) {
            // Names and titles are built only from digits and fixed text, so they contain no quote
            // that could break the SQL.
            std::string sql =
                "INSERT INTO media VALUES('" + item.fileName + "','" + item.title + "','h',1500,'0123456789abcdef');";
            Exec(db, sql.c_str());
        }
        Exec(db, "COMMIT;");
    }
    sqlite3_close(oursRaw);
    int missing = 0;
    // missing is handed to CheckFile, and each BareCheck round adds its count; main returns 0 only
    // if it is still 0 at the end.
    ours = BestMs(rounds, [&] { storage.CheckFile(items, missing); });
    bare = BestMs(rounds, [&] { missing += BareCheck(reference, items); });
    printf("check_file_5000: %.2f (ours %.2f ms, reference %.2f ms)\n", ours / bare, ours, bare);

    sqlite3_close(reference);
    // Runs after the raw reference handle is closed, and records the download in the same storage
    // used above.
    DownloadThroughput(dir, storage);
    storage.Close();
    schedule.reset();
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) fprintf(stderr, "can't remove %s\n", dir.c_str());
    return missing == 0 ? 0 : 1;
}
