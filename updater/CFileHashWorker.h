#pragma once
// Computes the MD5 of one file on a worker thread, so that checking a large update package does
// not hold up the updater's loop. The loop starts a job and waits on its descriptor, which the
// worker makes readable when the job has finished; the loop then takes the result.
//
// The worker shares only a small state block with its owner (the descriptor included): an owner
// that goes away while the worker still reads (a stuck disk outlasting the bounded wait) leaves
// nothing behind that the worker could touch.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/event/CWakeSignal.h"
#include "util/CThreadLauncher.h"

class CFileHashWorker {
public:
    // (path, stop) -> lowercase hex MD5, or "" when the file cannot be read or `stop` was raised.
    using HashFunction = std::function<std::string(const std::string&, const std::atomic<bool>&)>;

    CFileHashWorker() = default;
    // Asks a running job to stop; does not wait for it.
    ~CFileHashWorker();
    CFileHashWorker(const CFileHashWorker&) = delete;
    CFileHashWorker& operator=(const CFileHashWorker&) = delete;

    // Starts hashing `path` with `hash` (FileMD5 when empty). False when a job is already under
    // way, or no thread or descriptor can be had.
    bool Start(const std::string& path, HashFunction hash = HashFunction());
    // A job was started and its result has not been taken yet.
    bool IsBusy() const { return m_job != nullptr; }
    // Readable once the job has finished (-1 while no job is under way). It belongs to the job:
    // the owner stops waiting on it before Take, Stop or its own end.
    int GetDescriptor() const { return m_job ? m_job->done.GetDescriptor() : -1; }
    // The job has finished (or stopped); Take() will not block.
    bool IsDone() const;
    // The finished job's result ("" when nothing is done); the worker is free again afterwards.
    std::string Take();
    // Asks the job to give up at its next chunk, without waiting.
    void RequestStop();
    // Asks the job to stop and waits for it at most `limitMs`; the worker is free afterwards
    // either way. False when the job was still running at the limit.
    bool Stop(int limitMs);

    // Lowercase hex MD5 of a file's contents; "" when it cannot be read or `stop` (when given)
    // is raised between chunks.
    static std::string FileMD5(const std::string& path, const std::atomic<bool>* stop = nullptr);

private:
    struct SJob {
        std::mutex lock;
        std::condition_variable doneChanged;
        CWakeSignal done;
        bool finished = false;
        std::atomic<bool> stop{false};
        std::string md5;
    };

    std::shared_ptr<SJob> m_job;
    CThreadLauncher m_launcher;
};
