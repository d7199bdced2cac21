/*
 * Keeps media file records and playlists in storage through CStorageConnection. Files are checked
 * against the server's list, saved, looked up and deleted one by one; a playlist is written in one
 * transaction as a playlist row plus one link row per item with its position, and read back only
 * when it was saved complete. A playlist saved incomplete lives under its id plus
 * CStorageDB::kTmpSuffix, so it never shadows a complete one. The cleanup selects find playlists
 * unused for three days and media that nothing refers to.
 */
#include "content/CMediaTables.h"

#include "content/CMediaItem.h"
#include "content/CScheduleBlock.h"
#include "content/CStorageConnection.h"
#include "content/CStorageDB.h"

namespace {
using DB = CStorageConnection;
}  // namespace

// Updates `items` in place: each found item gets its key from storage and `stored` set; `missing`
// counts the rest.
bool CMediaTables::CheckFile(std::vector<CMediaItem>& items, int& missing) {
    missing = 0;
    if (!m_db.Reconnect()) return false;
    for (CMediaItem& item : items) {
        std::string storedTitle;
        bool found = false;
        if (!m_db.Select(
                DB::ST_CHECK_FILE,
                [&](const CSQLiteRow& row) {
                    found = true;
                    row.Read(item.key, storedTitle);
                    // Returning false stops after the first row; one match is enough.
                    return false;
                },
                item.fileName))
            return false;
        item.stored = found;
        if (!found) {
            ++missing;
            continue;
        }
        // Storage takes the server's title when it differs; a failure here ends the whole check
        // with `missing` counted only so far.
        if (storedTitle != item.title && !m_db.RunOrFail(DB::ST_UPDATE_FILE_TITLE, item.title, item.fileName))
            return false;
    }
    return true;
}

bool CMediaTables::SaveFile(const std::string& fileName, const std::string& hash, const std::string& title,
                            int32_t duration, const std::string& key) {
    if (!m_db.Reconnect()) return false;
    return m_db.RunOrFail(DB::ST_SAVE_FILE, fileName, hash, title, duration, key);
}

// Runs inside SavePlaylist's transaction, so any false here reaches InTransaction and no further
// rows are written.
bool CMediaTables::SavePlaylistSteps(CScheduleBlock* block, const std::string& key, bool complete, int64_t saveTime) {
    static const DB::EStatement kDeletes[] = {DB::ST_DELETE_PLAYLIST, DB::ST_DELETE_MEDIA2PLAYLIST};
    // DeleteVersions gets both the chosen key and the temporary key, with `complete`, before the
    // new rows go in.
    if (!m_db.DeleteVersions(kDeletes, 2, key, block->GetPlaylistId() + CStorageDB::kTmpSuffix, complete,
                             "Can't save playlist into DB: "))
        return false;
    if (!m_db.Insert("Can't save playlist into DB: ", DB::ST_INSERT_PLAYLIST, key, block->GetPlaylistHash(),
                     complete ? 1 : 0, saveTime))
        return false;
    std::vector<CMediaItem>& items = block->Items();
    for (size_t i = 0; i < items.size(); ++i)
        if (!m_db.InsertRow(DB::ST_INSERT_MEDIA2PLAYLIST, key, items[i].fileName, static_cast<int>(i))) return false;
    return true;
}

bool CMediaTables::SavePlaylist(CScheduleBlock* block, bool complete, int64_t saveTime) {
    if (!block || !m_db.Reconnect()) return false;
    // An incomplete save goes under the temporary key: for id "p1", "p1" plus kTmpSuffix.
    const std::string key = complete ? block->GetPlaylistId() : block->GetPlaylistId() + CStorageDB::kTmpSuffix;
    return m_db.InTransaction(
        "Can't begin transaction to save playlist into DB: ", "Can't end transaction to save playlist into DB: ", [&] {
            return SavePlaylistSteps(block, key, complete, saveTime);
        });
}

bool CMediaTables::LoadPlaylist(CScheduleBlock* block, bool* downloaded) {
    // Cleared first so every false return, and a playlist that is not stored, leaves it false.
    if (downloaded) *downloaded = false;
    if (!block || !m_db.Reconnect()) return false;
    std::string hash;
    bool found = false;
    int32_t complete = 0;
    if (!m_db.Select(
            DB::ST_SELECT_PLAYLIST,
            [&](const CSQLiteRow& row) {
                found = true;
                row.Read(hash, complete);
                return false;
            },
            block->GetPlaylistId()))
        return false;
    // No stored playlist is not an error: true with nothing added.
    if (!found) return true;
    // A block without a hash adopts the stored one; a different hash means the stored playlist is
    // stale and nothing is loaded.
    if (block->GetPlaylistHash().empty())
        block->SetPlaylistHash(hash);
    else if (block->GetPlaylistHash() != hash)
        return false;
    // Only a complete save (flag 1) is loaded; the lookup uses the plain id, so temporary saves
    // are never found here.
    if (complete != 1) return false;

    std::vector<CMediaItem> items;
    if (!m_db.Select(
            DB::ST_SELECT_MEDIA2PLAYLIST,
            [&items](const CSQLiteRow& row) {
                CMediaItem item;
                row.Read(item.fileName, item.hash, item.title, item.duration, item.key);
                // Link rows carry no type, campaign or volume, so loaded items are background
                // items at full volume.
                item.type = ITEM_BKG;
                item.campaign = 0;
                item.volume = 100;
                item.stored = true;
                items.push_back(item);
                return true;
            },
            block->GetPlaylistId()))
        return false;
    // Items reach the block only after the whole select succeeded, so a failed read adds none.
    for (const CMediaItem& item : items) block->AddItem(item);
    if (downloaded) *downloaded = true;
    return true;
}

bool CMediaTables::SelectUnusedPlaylists(int64_t now) {
    std::vector<std::string> ids;
    // 259200 seconds is three days before `now`.
    if (!m_db.SelectTexts(DB::ST_SELECT_UNUSED_PLAYLISTS, ids, now - 259200)) return false;
    if (ids.empty()) return true;
    m_db.Log(LL_INFO) << "Delete unused playlists: " << DB::JoinQuoted(ids);
    // Link rows are deleted before the playlist rows, the reverse of the saving order.
    static const DB::EStatement kDeletes[] = {DB::ST_DELETE_MEDIA2PLAYLIST, DB::ST_DELETE_PLAYLIST};
    return m_db.DeleteByIds(ids, kDeletes, 2, "Can't delete unused playlists: ");
}

bool CMediaTables::SelectUnusedMedia(std::vector<std::string>& list) {
    return m_db.SelectTexts(DB::ST_SELECT_UNUSED_MEDIA, list);
}

bool CMediaTables::SelectAllMedia(std::vector<std::string>& list) {
    return m_db.SelectTexts(DB::ST_SELECT_ALL_MEDIA, list);
}

bool CMediaTables::SelectFile2Blocks(const std::string& fileName) {
    // Without a connection the file counts as used, so it is kept.
    if (!m_db.Reconnect()) return true;
    for (DB::EStatement id : {DB::ST_SELECT_FILE2BLOCKS, DB::ST_SELECT_FILE2PLAYLISTS}) {
        bool used = false;
        const auto onRow = [&used](const CSQLiteRow&) {
            used = true;
            return false;
        };
        // When storage cannot tell, the file counts as used.
        if (!m_db.Select(id, onRow, fileName) || used) return true;
    }
    // False only when both queries succeeded and neither found a row.
    return false;
}

bool CMediaTables::DeleteMedia(const std::string& fileName) {
    if (!m_db.Reconnect()) return false;
    // kNoStatement returns false without a log or closing; any other step failure is logged and
    // the connection closed through CloseOnError.
    const int code = m_db.Run(DB::ST_DELETE_MEDIA, fileName);
    if (code == CSQLiteStatement::kDone) return true;
    if (code == DB::kNoStatement) return false;
    m_db.Log(LL_ERROR) << "Can't delete media file: " << m_db.StepError();
    m_db.CloseOnError(false);
    return false;
}

bool CMediaTables::SelectMedia(const std::string& fileName, CMediaItem& item) {
    if (!m_db.Reconnect()) return false;
    bool found = false;
    const bool ok = m_db.Select(
        DB::ST_SELECT_MEDIA,
        [&](const CSQLiteRow& row) {
            found = true;
            row.Read(item.fileName, item.title, item.hash, item.duration, item.key);
            item.stored = true;
            return false;
        },
        fileName);
    // True only when the query worked and a row was found; `item` is overwritten only in that
    // case.
    return ok && found;
}
