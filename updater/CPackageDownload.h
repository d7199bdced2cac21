#pragma once
// The download of an update package, a step of the update run: fetches the package of the
// current offer (an AVAILABLE row of updater.db that names no package yet) into
// updates/update_<version>.part at a bounded speed and size, checks its MD5 on a worker, and
// moves it to its package path once it matches; the row then names the package. An attempt that
// failed is tried again after a spacing. A transfer or a check whose offer is no longer the
// current one is dropped.
//
// It runs on the updater's event loop and never waits there: the transfer's completion, the
// check's descriptor and the retry timer call the owner's `step`, which takes the results up
// (Continue), starts what is due (Start) and sets the retry (ArmRetry).
#include <cstdint>
#include <functional>
#include <string>

#include "CFileHashWorker.h"
#include "UpdateRecord.h"
#include "platform/event/CSocketEvent.h"
#include "platform/event/CTimerEvent.h"

class CEventLoop;
class CHttpSession;
class CLogger;
class CUpdatesDB;
class IAsyncRequest;

class CPackageDownload {
public:
    static constexpr int64_t kSpacingMs = 600000;
    static constexpr int64_t kTimeoutMs = 3600000;
    // Faster than most shops' lines (about 67 Mbit/s), slow enough that one pass of the loop
    // takes in well under a megabyte of a package.
    static constexpr int64_t kMaxBytesPerSecond = 8 * 1048576;
    // A transfer slower than this for that long has stalled: it is ended and the next check
    // starts the download again.
    static constexpr int64_t kLowSpeedBytesPerSecond = 1024;
    static constexpr int64_t kLowSpeedSeconds = 60;
    // Nothing we ship comes near this; a server that streams more is stopped here.
    static constexpr int64_t kMaxPackageBytes = int64_t(1) << 30;
    // How long a stop waits for the package check that is still reading.
    static constexpr int kHashStopWaitMs = 2000;

    // `now`: monotonic milliseconds. `step`: the owner's step, called when something ended.
    CPackageDownload(CEventLoop& loop, CLogger* logger, CUpdatesDB& db, std::function<int64_t()> now,
                     std::function<void()> step);
    ~CPackageDownload();
    CPackageDownload(const CPackageDownload&) = delete;
    CPackageDownload& operator=(const CPackageDownload&) = delete;

    // The folder of the packages (mode 0700).
    void SetFolder(const std::string& updates) { m_folder = updates; }
    void SetSession(CHttpSession* session) { m_session = session; }
    void SetLowSpeedSeconds(int64_t seconds) { m_lowSpeedSeconds = seconds; }
    void SetMaxPackageBytes(int64_t bytes) { m_maxPackageBytes = bytes; }
    // The MD5 check of a downloaded package, run on the worker (default: the file's MD5).
    void SetHashFunction(CFileHashWorker::HashFunction hash) { m_hash = std::move(hash); }
    std::string PackagePath(const std::string& version) const;

    // Takes up a transfer that has ended and a check that is done. `record` is the current
    // offer: once its package is in place, the record (and its row) names it.
    void Continue(UpdateRecord& record);
    // Starts the transfer of `record`'s package, unless one is under way or the last attempt was
    // less than the spacing ago. For an AVAILABLE record without a package.
    void Start(const UpdateRecord& record);
    // Sets the timer of the next attempt when `record` waits for one; cancels it otherwise.
    void ArmRetry(const UpdateRecord& record);
    // A transfer, or the check of its file, is under way.
    bool IsBusy() const { return m_request != nullptr || m_hasher.IsBusy(); }
    // Drops a running transfer and stops a running check (waiting a little for it).
    void Close();

private:
    static void OnTransferDone(IAsyncRequest* request, void* download);
    // Stops a package whose server sends more than a package may hold.
    void CheckSize();
    // Stops a transfer: its request, its file, its size check.
    void DropTransfer();
    void FinishTransfer(UpdateRecord& record);
    void PollHash(UpdateRecord& record);
    void FinishHash(UpdateRecord& record, const std::string& md5);

    CLogger* m_logger;
    CUpdatesDB& m_db;
    std::function<int64_t()> m_now;
    std::function<void()> m_step;
    CTimerEvent m_retryTimer;  // the next attempt after a failed one
    CTimerEvent m_sizeTimer;   // the soonest the package could pass its size limit
    CSocketEvent m_hashEvent;  // the MD5 worker's descriptor
    std::string m_folder;
    CHttpSession* m_session = nullptr;
    IAsyncRequest* m_request = nullptr;
    bool m_ended = false;    // the request has completed; the next step takes it up
    int64_t m_recordId = 0;  // the offer whose package the transfer or the check is for
    std::string m_url;
    std::string m_temp;
    bool m_started = false;  // since this process started
    int64_t m_lastStart = 0;
    // The MD5 check of m_temp after its transfer; the download is in progress until the step
    // that takes its result.
    CFileHashWorker m_hasher;
    CFileHashWorker::HashFunction m_hash;
    int64_t m_lowSpeedSeconds = kLowSpeedSeconds;
    int64_t m_maxPackageBytes = kMaxPackageBytes;
};
