#include "CPackageDownload.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include "CUpdatesDB.h"
#include "http/CHttpSession.h"
#include "http/IAsyncRequest.h"
#include "log/CLogger.h"
#include "platform/fs/PlatformFiles.h"
#include "platform/fs/PlatformPaths.h"
#include "util/StringUtils.h"

namespace fs = std::filesystem;

namespace {
const char* const kPartSuffix = ".part";
}  // namespace

CPackageDownload::CPackageDownload(CEventLoop& loop, CLogger* logger, CUpdatesDB& db, std::function<int64_t()> now,
                                   std::function<void()> step)
    : m_logger(logger),
      m_db(db),
      m_now(std::move(now)),
      m_step(std::move(step)),
      m_retryTimer(loop, [this] { m_step(); }),
      m_sizeTimer(loop, [this] { CheckSize(); }),
      m_hashEvent(loop, [this](unsigned) {
          m_hashEvent.Release();
          m_step();
      }) {}

CPackageDownload::~CPackageDownload() { Close(); }

std::string CPackageDownload::PackagePath(const std::string& version) const {
    return JoinPath(m_folder, "update_" + version);
}

void CPackageDownload::Close() {
    m_retryTimer.Cancel();
    if (m_request != nullptr) DropTransfer();
    if (m_hasher.IsBusy()) {
        m_hashEvent.Release();
        // The check stops at its next chunk; a worker stuck in a read is left to finish on its own
        // (it holds nothing of ours) rather than holding up the stop.
        if (!m_hasher.Stop(kHashStopWaitMs))
            m_logger->Log(LL_WARNING) << "The MD5 check of the update package did not stop in time: " << m_temp;
        DeleteFileUtf8(m_temp);
    }
}

void CPackageDownload::ArmRetry(const UpdateRecord& record) {
    bool waiting =
        record.status == UPDATE_AVAILABLE && record.filename.empty() && !IsBusy() && m_started && m_session != nullptr;
    if (!waiting) {
        m_retryTimer.Cancel();
        return;
    }
    m_retryTimer.Schedule(std::max<int64_t>(0, m_lastStart + kSpacingMs - m_now()));
}

void CPackageDownload::Start(const UpdateRecord& record) {
    int64_t now = m_now();
    // The previous package's check still owns m_temp.
    if (IsBusy() || m_session == nullptr || (m_started && now - m_lastStart < kSpacingMs)) return;
    // Counted as an attempt even when no request can be had: the next one waits its turn.
    m_started = true;
    m_lastStart = now;
    IAsyncRequest* request = nullptr;
    if (!m_session->CreateRequestRef(&request)) return;
    m_temp = PackagePath(record.version) + kPartSuffix;
    request->SetTimeout(kTimeoutMs);
    // A package can be hundreds of megabytes; taken at full speed from a near server, each
    // pass of the loop would decrypt many megabytes and keep the player waiting on it.
    request->SetMaxReceiveSpeed(kMaxBytesPerSecond);
    // A server that stops sending would otherwise hold every update until the hour is up.
    request->SetLowSpeedLimit(kLowSpeedBytesPerSecond, m_lowSpeedSeconds);
    // A write into a page the kernel is writing back can stall for milliseconds: the package
    // goes to disk on a worker thread, and the loop only hands the bytes over.
    request->SetOutputFileWriterThread(true);
    m_logger->Log(LL_INFO) << "Start update download: " << record.url;
    // The request says when it has ended; nothing looks at it before.
    request->SetUserCallback(&CPackageDownload::OnTransferDone, this);
    m_ended = false;
    if (!request->SetOutputFile(m_temp) || !request->Get(record.url)) {
        m_logger->Log(LL_ERROR) << "Can't start update download: " << record.url;
        request->SetUserCallback(nullptr, nullptr);
        request->Release();
        m_ended = false;
        DeleteFileUtf8(m_temp);
        return;
    }
    m_request = request;
    m_recordId = record.id;
    m_url = record.url;
    // A server that sends no length is stopped by the size of what has arrived. The package
    // cannot arrive faster than its speed limit, so the size is looked at when it could first
    // have passed its limit, and again from there.
    m_sizeTimer.Schedule(m_maxPackageBytes * 1000 / kMaxBytesPerSecond + 1);
}

void CPackageDownload::OnTransferDone(IAsyncRequest* request, void* download) {
    CPackageDownload* self = static_cast<CPackageDownload*>(download);
    if (request != self->m_request) return;
    self->m_ended = true;
    self->m_step();
}

void CPackageDownload::CheckSize() {
    if (m_request == nullptr || m_ended) return;
    std::error_code ec;
    uintmax_t size = fs::file_size(m_temp, ec);
    if (ec) size = 0;
    if (size > static_cast<uintmax_t>(m_maxPackageBytes)) {
        m_logger->Log(LL_ERROR) << "Update download is larger than " << m_maxPackageBytes
                                << " bytes; stopped: " << m_url;
        DropTransfer();
        m_retryTimer.Schedule(std::max<int64_t>(0, m_lastStart + kSpacingMs - m_now()));
        return;
    }
    int64_t left = m_maxPackageBytes - static_cast<int64_t>(size);
    m_sizeTimer.Schedule(std::max<int64_t>(1000, left * 1000 / kMaxBytesPerSecond + 1));
}

void CPackageDownload::DropTransfer() {
    m_request->SetUserCallback(nullptr, nullptr);
    m_request->Cancel();
    m_request->Release();
    m_request = nullptr;
    m_ended = false;
    m_sizeTimer.Cancel();
    if (!m_temp.empty()) DeleteFileUtf8(m_temp);
}

void CPackageDownload::Continue(UpdateRecord& record) {
    if (m_ended) FinishTransfer(record);
    PollHash(record);
}

void CPackageDownload::FinishTransfer(UpdateRecord& record) {
    IAsyncRequest* request = m_request;
    m_request = nullptr;
    m_ended = false;
    m_sizeTimer.Cancel();
    if (request == nullptr) return;
    request->SetUserCallback(nullptr, nullptr);
    bool ok = request->Succeeded() && request->GetHttpCode() == 200;
    std::string error = request->GetErrorText();
    long httpCode = request->GetHttpCode();
    bool stalled = request->GetResultCode() == IAsyncRequest::kResultTooSlow;
    request->Release();  // closes the file
    if (record.id != m_recordId || record.status != UPDATE_AVAILABLE) {
        DeleteFileUtf8(m_temp);
        return;
    }
    if (stalled) {
        m_logger->Log(LL_ERROR) << "Update download stalled: less than " << kLowSpeedBytesPerSecond << " bytes/s for "
                                << m_lowSpeedSeconds << " s; stopped: " << record.url;
        DeleteFileUtf8(m_temp);
        return;
    }
    if (!ok) {
        m_logger->Log(LL_ERROR) << "Update download failed, HTTP status " << httpCode << ": " << error;
        DeleteFileUtf8(m_temp);
        return;
    }
    // A large package takes a good part of a second to hash: the check runs on a worker, and
    // the loop goes on until the worker's descriptor says it is done.
    if (m_hasher.Start(m_temp, m_hash)) {
        m_hashEvent.Open(m_hasher.GetDescriptor());
        m_hashEvent.ScheduleRead();
        return;
    }
    m_logger->Log(LL_WARNING) << "Can't start a thread for the MD5 check; checking in the loop";
    std::atomic<bool> noStop{false};
    FinishHash(record, m_hash ? m_hash(m_temp, noStop) : CFileHashWorker::FileMD5(m_temp));
}

void CPackageDownload::PollHash(UpdateRecord& record) {
    if (!m_hasher.IsBusy()) return;
    // Superseded by a newer offer, or no longer waiting for its package: the file is dropped
    // as soon as the worker has let go of it.
    bool current = record.id == m_recordId && record.status == UPDATE_AVAILABLE;
    if (!current) m_hasher.RequestStop();
    if (!m_hasher.IsDone()) return;  // its descriptor calls again
    m_hashEvent.Release();
    std::string md5 = m_hasher.Take();
    if (!current) {
        DeleteFileUtf8(m_temp);
        return;
    }
    FinishHash(record, md5);
}

void CPackageDownload::FinishHash(UpdateRecord& record, const std::string& md5) {
    // A file that could not be read has no hash; it never matches anything.
    if (md5.empty() || md5 != ToLowerCopy(record.hash)) {
        m_logger->Log(LL_ERROR) << "Wrong hash " << md5 << " of file " << m_temp;
        DeleteFileUtf8(m_temp);
        return;
    }
    std::string package = PackagePath(record.version);
    std::error_code ec;
    fs::rename(m_temp, package, ec);
    if (ec) {
        m_logger->Log(LL_ERROR) << "Can't rename downloaded package to " << package << ": " << ec.message();
        DeleteFileUtf8(m_temp);
        return;
    }
    if (!m_db.saveFilename(record.id, package)) {
        DeleteFileUtf8(package);
        return;
    }
    record.filename = package;
    m_logger->Log(LL_INFO) << "Update package successfully downloaded: " << package;
}
