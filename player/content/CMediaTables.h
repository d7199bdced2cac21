#pragma once
// The stored media files of storage.db with their scrambling keys, and the playlists with
// the order of their files (tables `media`, `playlists`, `media2playlist`). A playlist
// still downloading is stored under its id + "_tmp" until the complete version replaces
// both in one transaction. Service thread only.
#include <cstdint>
#include <string>
#include <vector>

class CMediaItem;
class CScheduleBlock;
class CStorageConnection;

class CMediaTables {
public:
    explicit CMediaTables(CStorageConnection& db) : m_db(db) {}

    bool CheckFile(std::vector<CMediaItem>& items, int& missing);
    bool SaveFile(const std::string& fileName, const std::string& hash, const std::string& title, int32_t duration,
                  const std::string& key);
    bool SavePlaylist(CScheduleBlock* block, bool complete, int64_t saveTime);
    bool LoadPlaylist(CScheduleBlock* block, bool* downloaded);
    bool SelectUnusedPlaylists(int64_t now);
    bool SelectUnusedMedia(std::vector<std::string>& list);
    bool SelectFile2Blocks(const std::string& fileName);
    bool DeleteMedia(const std::string& fileName);
    bool SelectMedia(const std::string& fileName, CMediaItem& item);
    bool SelectAllMedia(std::vector<std::string>& list);

private:
    bool SavePlaylistSteps(CScheduleBlock* block, const std::string& key, bool complete, int64_t saveTime);

    CStorageConnection& m_db;
};
