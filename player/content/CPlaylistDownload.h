#pragma once
// Brings the content of one block into local storage: for a playlist block the playlist
// itself ("get_playlist"), and for any block every file that storage does not hold yet,
// fetched one after another, each scrambled on disk under a fresh key and recorded in
// storage.db. Driven one step per call; a failed pass is retried by the caller, and the
// next pass skips what is already stored.
//
// A file is written to a temporary file in the storage's partial folder and moved over
// its final name only once it is complete and recorded, so a stored file (which may be
// playing) is never half overwritten and never left without its row.
#include <cstdint>
#include <string>

class CLogMessage;
class CScheduleBlock;
class IAsyncRequest;
class IDownloadContext;

class CPlaylistDownload {
public:
    static constexpr int64_t kRequestTimeoutMs = 120000;

    CPlaylistDownload(CScheduleBlock* block, IDownloadContext* context);
    ~CPlaylistDownload();
    CPlaylistDownload(const CPlaylistDownload&) = delete;
    CPlaylistDownload& operator=(const CPlaylistDownload&) = delete;

    // True while the download progresses or when it has finished; false when the pass failed.
    // `force` fetches a file block's files again even when storage has them.
    bool Step(bool force);
    // Drops the running requests and the partial file.
    void Cancel();
    bool IsFinished() const { return m_finished; }
    bool IsRunning() const { return m_running; }
    // A request of it is under way: its end (reported through the context) brings the next step.
    bool IsWaiting() const;

    // Where unfinished downloads of a media folder live: beside it, never reachable by a
    // media name.
    static std::string PartialDirectory(const std::string& mediaDirectory);
    // Removes what interrupted downloads left behind (nothing may be downloading).
    static void RemovePartialFiles(const std::string& mediaDirectory);

private:
    CLogMessage Log(int level);
    static void OnRequestEnded(IAsyncRequest* request, void* userData);
    bool StartPass(bool force);
    void PlaylistReply();
    bool ParsePlaylist(const std::string& text);
    // Names that are no safe relative path are dropped like a missing file.
    void DropUnsafeItems();
    void DropItems(const std::string& fileName);
    bool NextFile();
    bool FileStep();
    // The file is complete in its partial path: record it, move it into place.
    bool StoreFile();
    void Finish();
    void ReleaseFileRequest();
    void DeletePartial();
    std::string BlockName() const;

    CScheduleBlock* m_block;
    IDownloadContext* m_context;
    IAsyncRequest* m_playlistRequest = nullptr;
    IAsyncRequest* m_fileRequest = nullptr;
    int32_t m_fileIndex = -1;
    bool m_finished = false;
    bool m_running = false;
    int m_dropped = 0;  // items dropped in this pass (missing on the server, unsafe name)
    std::string m_fileName;
    std::string m_fileKey;
    std::string m_partialPath;
};
