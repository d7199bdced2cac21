#pragma once
// Writes what a transfer delivers to a file object on a worker thread, so that a write the disk
// holds up (a page under writeback) never stalls the loop that drives the transfer. Write only
// copies the bytes into a bounded queue; the worker writes them in order.
//
// When the queue is full, Write waits for room rather than pausing the transfer: a paused
// transfer would need the worker to wake the loop to resume it, and a download paced below the
// disk's speed keeps the queue far from full anyway.
//
// Threading: everything but the worker belongs to the thread that drives the transfer.
#include <cstddef>
#include <memory>

#include "http/IWriteCallback.h"
#include "util/CThreadLauncher.h"

class ICppFile;

class CThreadedFileWriteCallback : public IWriteCallback {
public:
    static constexpr size_t kDefaultQueueBytes = size_t(8) << 20;

    // `file` is not owned; it must outlive the worker (Stop, or the end of Close's work).
    explicit CThreadedFileWriteCallback(ICppFile* file, size_t queueBytes = kDefaultQueueBytes);
    // Stops the worker first (as Stop does).
    ~CThreadedFileWriteCallback() override;
    CThreadedFileWriteCallback(const CThreadedFileWriteCallback&) = delete;
    CThreadedFileWriteCallback& operator=(const CThreadedFileWriteCallback&) = delete;

    // Starts the worker; false when no thread could be made.
    bool Start();
    // Queues a copy of the bytes; 0 once a write has failed or the worker has ended, which makes
    // libcurl stop the transfer with a write error.
    size_t Write(const void* data, size_t size, size_t count) override;
    // No more bytes come: the worker writes what is queued, flushes the file and ends.
    void Close();
    // The worker has ended and no longer touches the file: everything was written and flushed
    // after Close, or a write failed.
    bool IsDone() const;
    bool Failed() const;
    // Readable once the worker has ended, for the loop to wait on.
    int GetDescriptor() const;
    void ClearSignal() const;
    // Drops what is still queued and waits until the worker has left the file (at most the
    // write it is in).
    void Stop();

private:
    struct State;
    static void Run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;  // shared with the worker, which may end after this object
    CThreadLauncher m_launcher;
    bool m_started = false;
};
