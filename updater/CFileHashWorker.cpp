/*
 * Hashes one file on a launched thread. The job's state lives in a shared block held by both the
 * thread's lambda and the owner, so dropping the owner's reference never frees what the thread
 * still writes. The thread stores the result under the block's mutex, then wakes the condition
 * variable for Stop and the wake signal for the loop's descriptor. Take and Stop release the
 * owner's reference, freeing the worker for the next Start.
 */
#include "CFileHashWorker.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "crypto/CMD5.h"
#include "platform/fs/PlatformFiles.h"

namespace {
// Large enough to keep the digest busy, small enough that a stop request is seen quickly.
const size_t kHashChunk = 4194304;
}  // namespace

CFileHashWorker::~CFileHashWorker() { RequestStop(); }

std::string CFileHashWorker::FileMD5(const std::string& path, const std::atomic<bool>* stop) {
    FILE* f = OpenFileUtf8(path, "rb");
    if (f == nullptr) return std::string();
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kHashChunk]);
    if (!buffer) {
        std::fclose(f);
        return std::string();
    }
    CMD5 md5;
    size_t n;
    bool stopped = false;
    while ((n = std::fread(buffer.get(), 1, kHashChunk, f)) > 0) {
        md5.Update(buffer.get(), n);
        // Stop is checked after each chunk, so a request takes effect within one read of at most
        // 4194304 bytes.
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            stopped = true;
            break;
        }
    }
    // A stop and a read error both give "", never a digest of part of the file.
    bool failed = stopped || std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::string();
    md5.Finalize();
    return md5.HexDigest();
}

bool CFileHashWorker::Start(const std::string& path, HashFunction hash) {
    if (m_job) return false;
    std::shared_ptr<SJob> job = std::make_shared<SJob>();
    if (!job->done.IsValid()) return false;
    // The default reads the job's own stop flag, so RequestStop reaches FileMD5 between chunks.
    if (!hash) hash = [](const std::string& file, const std::atomic<bool>& stop) { return FileMD5(file, &stop); };
    bool started = m_launcher.Start([job, path, hash] {
        std::string md5;
        try {
            md5 = hash(path, job->stop);
        } catch (const std::exception&) {
            md5.clear();  // no hash: it matches nothing
        }
        // A stop raised after hashing has already finished still clears the result, so a stopped
        // job never reports a hash.
        if (job->stop) md5.clear();
        std::lock_guard<std::mutex> lock(job->lock);
        job->md5 = std::move(md5);
        job->finished = true;
        job->doneChanged.notify_all();
        job->done.Signal();
    });
    m_launcher.Release();
    if (!started) return false;
    m_job = std::move(job);
    return true;
}

bool CFileHashWorker::IsDone() const {
    if (!m_job) return false;
    std::lock_guard<std::mutex> lock(m_job->lock);
    return m_job->finished;
}

std::string CFileHashWorker::Take() {
    if (!m_job) return std::string();
    std::string md5;
    {
        std::lock_guard<std::mutex> lock(m_job->lock);
        // While the job is still running, Take returns "" and keeps the job, so the owner can take
        // the result later.
        if (!m_job->finished) return std::string();
        md5 = std::move(m_job->md5);
    }
    m_job.reset();
    return md5;
}

void CFileHashWorker::RequestStop() {
    if (m_job) m_job->stop = true;
}

bool CFileHashWorker::Stop(int limitMs) {
    if (!m_job) return true;
    m_job->stop = true;
    bool done;
    {
        std::unique_lock<std::mutex> lock(m_job->lock);
        // The predicate returns false only when the limit passes first. The job is dropped either
        // way, and the thread keeps its own reference to the block until it returns.
        done =
            m_job->doneChanged.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return m_job->finished; });
    }
    m_job.reset();
    return done;
}
