/*
 * Downloads one schedule block's content, advanced by one Step call at a time. StartPass checks
 * storage and, for a playlist block, posts "get_playlist". PlaylistReply parses the reply and
 * saves an incomplete copy of the playlist. NextFile, FileStep and StoreFile then fetch each
 * unstored item into a scrambled partial file, move it into the media folder and record its key.
 * m_running, m_finished, m_fileIndex and the two request pointers carry the state from one step to
 * the next, with one request alive at a time. Finish writes the complete playlist only while the
 * context still calls its hash current.
 */
#include "content/CPlaylistDownload.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "content/CMediaItem.h"
#include "content/CScheduleBlock.h"
#include "content/CStorageDB.h"
#include "content/IDownloadContext.h"
#include "crypto/RandomKey.h"
#include "decode/CFileDecoder.h"
#include "file/ICppFile.h"
#include "file/MediaNames.h"
#include "http/CHttpSession.h"
#include "http/IAsyncRequest.h"
#include "http/UrlHelpers.h"
#include "json/CJSONFields.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"
#include "platform/fs/CDirectoryIterator.h"
#include "platform/fs/PlatformFiles.h"
#include "platform/fs/PlatformPaths.h"
#include "time/Clock.h"
#include "util/StringUtils.h"

namespace {
// Marks the files RemovePartialFiles may delete; StoreFile also strips it to build the aside name.
const char* const kPartialSuffix = ".part";
// Shared by every instance, so two downloads started in the same millisecond still get different
// partial names.
std::atomic<uint32_t> g_partialCounter{0};
}  // namespace

CPlaylistDownload::CPlaylistDownload(CScheduleBlock* block, IDownloadContext* context)
    : m_block(block), m_context(context) {}

CPlaylistDownload::~CPlaylistDownload() { Cancel(); }

// Without a context or a logger, the message is built with no logger behind it.
CLogMessage CPlaylistDownload::Log(int level) {
    CLogger* logger = m_context ? m_context->GetLogger() : nullptr;
    if (!logger) return CLogMessage(nullptr, nullptr, level);
    return logger->Log(level);
}

// Text for log and journal entries: the schedule id for a file block, the playlist id otherwise.
std::string CPlaylistDownload::BlockName() const {
    return m_block->IsFileBlock() ? m_block->GetScheduleId() : m_block->GetPlaylistId();
}

// Trailing slashes go first so that DirName yields the parent: "/data/media/" becomes
// "/data/media", then "/data", then "/data/partial/". The size check keeps a lone "/" intact.
std::string CPlaylistDownload::PartialDirectory(const std::string& mediaDirectory) {
    std::string media = mediaDirectory;
    while (media.size() > 1 && media.back() == '/') media.pop_back();
    return JoinPath(DirName(media), "partial") + "/";
}

void CPlaylistDownload::RemovePartialFiles(const std::string& mediaDirectory) {
    const std::string directory = PartialDirectory(mediaDirectory);
    if (!IsDirectoryUtf8(directory)) return;
    CDirectoryIterator it;
    // Only names ending in ".part" match, which includes the "-old.part" aside copies;
    // subdirectories are skipped.
    for (bool more = it.Open(JoinPath(directory, "*") + kPartialSuffix); more; more = it.Next())
        if (!it.IsDirectory()) DeleteFileUtf8(it.GetPath());
}

// m_finished is left alone, so a finished download stays finished after a cancel.
void CPlaylistDownload::Cancel() {
    if (m_playlistRequest) {
        m_playlistRequest->Cancel();
        m_playlistRequest->Release();
        m_playlistRequest = nullptr;
    }
    if (m_fileRequest) {
        m_fileRequest->Cancel();
        // Goes through ReleaseFileRequest so the partial file is closed before DeletePartial
        // removes it.
        ReleaseFileRequest();
    }
    DeletePartial();
    m_fileIndex = -1;
    m_running = false;
}

bool CPlaylistDownload::IsWaiting() const {
    return (m_playlistRequest && m_playlistRequest->IsRunning()) || (m_fileRequest && m_fileRequest->IsRunning());
}

// userData is the instance registered in SetUserCallback; the context is told so it can run the
// next Step.
void CPlaylistDownload::OnRequestEnded(IAsyncRequest* /*request*/, void* userData) {
    static_cast<CPlaylistDownload*>(userData)->m_context->OnDownloadRequestEnded();
}

void CPlaylistDownload::ReleaseFileRequest() {
    if (!m_fileRequest) return;
    // The partial file must be closed before it is moved or deleted.
    if (ICppFile* file = m_fileRequest->GetFile()) file->Close();
    m_fileRequest->Release();
    m_fileRequest = nullptr;
}

void CPlaylistDownload::DeletePartial() {
    if (m_partialPath.empty()) return;
    if (FileExistsUtf8(m_partialPath) && !DeleteFileUtf8(m_partialPath))
        Log(LL_ERROR) << "Can't delete partial file " << m_partialPath;
    m_partialPath.clear();
}

// Order per call: start a pass, wait for the playlist reply, then either wait on the current file
// or pick the next one.
bool CPlaylistDownload::Step(bool force) {
    if (m_finished) return true;
    if (!m_running) return StartPass(force);
    if (m_playlistRequest) {
        if (m_playlistRequest->IsRunning()) return true;
        // May call Finish, or clear m_running on a failure; the request is released in both cases.
        PlaylistReply();
        m_playlistRequest->Release();
        m_playlistRequest = nullptr;
        // Finished at the reply (every file already stored) clears running too, and is no failure.
        if (m_finished) return true;
        if (!m_running) return false;
        // The first file starts at once.
    }
    if (m_fileRequest) return FileStep();
    return NextFile();
}

// The per-pass counters reset here, so m_dropped counts only this pass.
bool CPlaylistDownload::StartPass(bool force) {
    m_fileIndex = 0;
    m_dropped = 0;
    CStorageDB* storage = m_context->GetStorage();
    if (!storage) return false;
    if (!m_block->IsFileBlock()) {
        bool downloaded = false;
        // A failed load leaves stale items, which are cleared. A loaded but not downloaded
        // playlist is still requested again, and ParsePlaylist replaces its items.
        if (!storage->LoadPlaylist(m_block, &downloaded)) {
            m_block->ClearItems();  // stale or incomplete: fetched again
        } else if (downloaded) {
            m_finished = true;
            return true;
        }
        CHttpSession* session = m_context->GetSession();
        if (!session || !session->CreateRequestRef(&m_playlistRequest)) return false;
        m_playlistRequest->SetUserCallback(&CPlaylistDownload::OnRequestEnded, this);
        m_playlistRequest->SetTimeout(kRequestTimeoutMs);
        m_playlistRequest->SetOutputString();
        const std::string body = "id=" + URLEncode(m_block->GetPlaylistId());
        // The request is released on a failed post, so the next Step starts a fresh pass instead
        // of waiting on a dead request.
        if (!m_playlistRequest->Post("get_playlist", &body)) {
            Log(LL_ERROR) << m_playlistRequest->GetErrorText();
            m_playlistRequest->Release();
            m_playlistRequest = nullptr;
            return false;
        }
    } else {
        DropUnsafeItems();
        // force marks every item unstored and skips CheckFile, so NextFile fetches every file
        // again.
        if (force) {
            for (CMediaItem& item : m_block->Items()) item.stored = false;
        } else {
            int missing = 0;
            if (!storage->CheckFile(m_block->Items(), missing)) return false;
            // Finish on a file block returns before any playlist save.
            if (missing == 0) {
                Finish();
                return true;
            }
        }
    }
    // For a playlist block this only means the reply is awaited; files start after PlaylistReply.
    m_running = true;
    return true;
}

bool CPlaylistDownload::ParsePlaylist(const std::string& text) {
    // Stored as the whole playlist: a reply cut short must not pass as a shorter one.
    JSONValue root;
    if (!ParseJSONChecked(text, root, nullptr, m_context ? m_context->GetLogger() : nullptr) || !root.IsObject()) {
        Log(LL_ERROR) << "Can't parse JSON from get_playlist response: " << LogExcerpt(text);
        return false;
    }
    const CJSONFields fields(root);
    const JSONArray* files = fields.GetArray("files");
    // The hash is only compared as text, so a number is taken in its decimal form.
    std::string hash;
    const JSONValue* hashValue = fields.Find("hash");
    // A missing "files" array fails the parse; a missing "hash" leaves the hash empty, while a
    // hash that has no text form fails.
    if (!files || (hashValue && !CJSONFields::ToText(*hashValue, hash))) {
        Log(LL_ERROR) << "Wrong playlist JSON, response: " << LogExcerpt(text);
        return false;
    }
    m_block->SetPlaylistHash(hash);
    // A retried pass must not append the files a second time.
    m_block->ClearItems();
    for (size_t i = 0; i < files->Size(); ++i) m_block->AddItemFromJson((*files)[i]);
    return true;
}

void CPlaylistDownload::PlaylistReply() {
    // A transport error or any non-200 code ends the pass, and Step then returns false.
    if (m_playlistRequest->HasError() || m_playlistRequest->GetHttpCode() != 200) {
        Log(LL_ERROR) << m_playlistRequest->GetErrorText();
        m_running = false;
        return;
    }
    if (!ParsePlaylist(m_playlistRequest->GetBody())) {
        m_running = false;
        return;
    }
    // Unsafe names are removed before the incomplete copy is saved, so storage never records them.
    DropUnsafeItems();
    CStorageDB* storage = m_context->GetStorage();
    int missing = 0;
    // The incomplete copy only records the order of the files; the complete one is written
    // when every file is stored.
    if (!storage || !storage->SavePlaylist(m_block, false, ServerNowMs() / 1000) ||
        !storage->CheckFile(m_block->Items(), missing)) {
        m_running = false;
        return;
    }
    // With files missing, the pass stays running and Step goes straight on to NextFile in the same
    // call.
    if (missing == 0) Finish();
}

void CPlaylistDownload::DropUnsafeItems() {
    std::vector<CMediaItem>& items = m_block->Items();
    // After a drop, i is not advanced: RemoveItemsNamed takes out the item at i, so the next item
    // moves into place.
    for (size_t i = 0; i < items.size();) {
        if (IsSafeMediaName(items[i].fileName)) {
            ++i;
            continue;
        }
        const std::string name = items[i].fileName;
        Log(LL_ERROR) << "Unsafe media file name from the server, file dropped: \"" << name << "\"";
        m_context->AddJournalEvent("PLAYLIST_DOWNLOAD_ERROR", BlockName() + ": unsafe file name " + name);
        DropItems(name);
    }
}

// Counts once per dropped name, however many items carried that name.
void CPlaylistDownload::DropItems(const std::string& fileName) {
    m_block->RemoveItemsNamed(fileName);
    ++m_dropped;
}

void CPlaylistDownload::Finish() {
    m_finished = true;
    m_running = false;
    m_fileIndex = -1;
    // Warns only when drops emptied the block; a block that was empty from the start finishes
    // silently.
    if (m_block->GetItemCount() == 0 && m_dropped > 0) {
        // Nothing of the block can play, but the rest of the schedule can.
        Log(LL_WARNING) << "No file of block " << BlockName() << " could be downloaded";
        m_context->AddJournalEvent("PLAYLIST_DOWNLOAD_ERROR", BlockName());
    }
    if (m_block->IsFileBlock()) return;
    // With a stale hash, only the incomplete copy stays in storage.
    if (!m_context->IsPlaylistHashCurrent(m_block->GetPlaylistId(), m_block->GetPlaylistHash())) return;
    if (CStorageDB* storage = m_context->GetStorage()) storage->SavePlaylist(m_block, true, ServerNowMs() / 1000);
}

// Takes the first unstored item in block order; with none left, the pass finishes.
bool CPlaylistDownload::NextFile() {
    std::vector<CMediaItem>& items = m_block->Items();
    m_fileIndex = -1;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].stored) {
            m_fileIndex = static_cast<int32_t>(i);
            break;
        }
    }
    if (m_fileIndex < 0) {
        Finish();
        return true;
    }
    // The name is copied because later drops can shift the item vector.
    const std::string name = items[static_cast<size_t>(m_fileIndex)].fileName;
    // Each download gets its own key; an empty key counts as a failure to start.
    const std::string key = GenerateRandomKey();
    CHttpSession* session = m_context->GetSession();
    if (key.empty() || !session || !session->CreateRequestRef(&m_fileRequest)) {
        Log(LL_ERROR) << "Can't start download of playlist file " << name;
        m_running = false;
        return false;
    }
    const std::string directory = PartialDirectory(m_context->GetMediaDirectory());
    // For example, with counter 3 and monotonic time 123456: "<partial dir>3-123456.part".
    m_partialPath =
        directory + std::to_string(++g_partialCounter) + "-" + std::to_string(MonotonicMs()) + kPartialSuffix;
    // A failure here undoes both the request and the partial name, so nothing is left for Cancel.
    if (!CreateDirectoryTree(directory) || !m_fileRequest->SetOutputEncryptedFile(m_partialPath, key)) {
        Log(LL_ERROR) << "Can't open file for writing: " << name;
        ReleaseFileRequest();
        DeletePartial();
        m_running = false;
        return false;
    }
    m_fileRequest->SetUserCallback(&CPlaylistDownload::OnRequestEnded, this);
    m_fileRequest->SetTimeout(kRequestTimeoutMs);
    Log(LL_INFO) << "Start download of playlist file "
                 << "/" << name;
    if (!m_fileRequest->Get(MediaNameToUrlPath(name))) {
        Log(LL_ERROR) << m_fileRequest->GetErrorText();
        ReleaseFileRequest();
        DeletePartial();
        m_running = false;
        return false;
    }
    // Kept for FileStep and StoreFile, which no longer look up the item by index alone.
    m_fileName = name;
    m_fileKey = key;
    return true;
}

bool CPlaylistDownload::FileStep() {
    if (m_fileRequest->IsRunning()) return true;
    const bool transportError = m_fileRequest->HasError();
    // A transport error reports code 0, so it never takes the 404 branch.
    const long httpCode = transportError ? 0 : m_fileRequest->GetHttpCode();
    if (transportError || httpCode != 200) {
        Log(LL_ERROR) << m_fileRequest->GetErrorText();
        ReleaseFileRequest();
        DeletePartial();
        // Returns true for a dropped file while items remain, and the next Step moves on to the
        // next unstored file.
        if (httpCode == 404) {
            // Gone from the server: the block plays without it. A block left with nothing
            // is not done, though: the pass fails, so the caller comes back later, when the
            // server may have the file again.
            DropItems(m_fileName);
            if (m_block->GetItemCount() == 0) m_running = false;
        } else {
            m_running = false;
        }
        return m_running;
    }
    // Closing flushes the last buffered bytes: a full disk can show only here.
    ICppFile* file = m_fileRequest->GetFile();
    // The Close result is the last check of the write. ReleaseFileRequest afterwards only releases
    // the request.
    const bool written = file && file->Close();
    ReleaseFileRequest();
    if (!written) {
        Log(LL_ERROR) << "Can't write downloaded file " << m_fileName << " to " << m_partialPath;
        DeletePartial();
        m_running = false;
        return false;
    }
    // On success m_fileRequest is null, so the next Step calls NextFile.
    if (!StoreFile()) {
        DeletePartial();
        m_running = false;
        return false;
    }
    return true;
}

// Moves the partial file to its media name, saves its row with the new key, and marks every item
// of that name stored.
bool CPlaylistDownload::StoreFile() {
    std::vector<CMediaItem>& items = m_block->Items();
    const CMediaItem& first = items[static_cast<size_t>(m_fileIndex)];
    int32_t duration = first.duration;
    // A duration of 0 means unknown, so it is probed from the partial file, decoded with the new
    // key.
    if (duration == 0)
        duration = static_cast<int32_t>(
            CFileDecoder::ProbeDurationMs(m_partialPath, m_fileKey, m_context ? m_context->GetLogger() : nullptr));

    // The file goes in place first and the row follows, so the row never names a key that no
    // file on disk has. A file stored before is moved aside meanwhile and comes back when
    // either step fails: the stored file and its row stay as they were. (The aside copy sits
    // among the partial files, which start-up removes.)
    CStorageDB* storage = m_context->GetStorage();
    if (!storage) {
        Log(LL_ERROR) << "Can't record downloaded file " << m_fileName;
        return false;
    }
    const std::string finalPath = m_context->GetMediaDirectory() + ToBackslashes(m_fileName);
    // For example, ".../7-5000.part" becomes ".../7-5000-old.part", in the partial folder.
    const std::string asidePath =
        m_partialPath.substr(0, m_partialPath.size() - std::strlen(kPartialSuffix)) + "-old" + kPartialSuffix;
    bool movedAside = false;
    // Puts the old file back only when it was actually moved aside; a failed restore is just
    // logged.
    auto restore = [&]() {
        if (!movedAside) return;
        std::error_code ignored;
        std::filesystem::rename(asidePath, finalPath, ignored);
        if (ignored) Log(LL_ERROR) << "Can't restore stored file " << finalPath << ": " << ignored.message();
    };
    std::error_code error;
    // A directory failure is turned into an error_code so it shares the single move-error path
    // below.
    if (!CreateDirectoryTree(DirName(finalPath))) error = std::make_error_code(std::errc::not_a_directory);
    if (!error) {
        std::error_code probe;
        // An error while probing counts as no existing file, so nothing is moved aside.
        if (std::filesystem::is_regular_file(finalPath, probe)) {
            std::filesystem::rename(finalPath, asidePath, error);
            movedAside = !error;
        }
    }
    if (!error) std::filesystem::rename(m_partialPath, finalPath, error);
    if (error) {
        Log(LL_ERROR) << "Can't move downloaded file to " << finalPath << ": " << error.message();
        restore();
        return false;
    }
    if (!storage->SaveFile(m_fileName, first.hash, first.title, duration, m_fileKey)) {
        Log(LL_ERROR) << "Can't record downloaded file " << m_fileName;
        // The new file would not open with the row's old key.
        std::error_code ignored;
        std::filesystem::remove(finalPath, ignored);
        restore();
        // The new file was moved out of the partial path and then removed, so the caller's
        // DeletePartial has nothing left to delete.
        m_partialPath.clear();
        return false;
    }
    // The old copy is deleted only once the new row is saved.
    if (movedAside) DeleteFileUtf8(asidePath);
    m_partialPath.clear();
    // Every item of this name is updated, so NextFile does not fetch a duplicate entry again.
    for (CMediaItem& item : items) {
        if (item.fileName != m_fileName) continue;
        item.stored = true;
        item.key = m_fileKey;
        if (item.duration == 0) item.duration = duration;
    }
    return true;
}
