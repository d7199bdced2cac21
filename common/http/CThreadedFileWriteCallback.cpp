/*
 * Writes a transfer's bytes to a file on a worker thread, with all shared state in one State
 * behind one mutex. Write copies chunks into a bounded queue, and Run writes them in order. Close
 * lets the worker drain the queue and flush the file; Stop drops the queue. In both cases the
 * worker sets done and fires the signal the loop waits on.
 */
#include "http/CThreadedFileWriteCallback.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "file/ICppFile.h"
#include "platform/event/CWakeSignal.h"

struct CThreadedFileWriteCallback::State {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<char>> queue;
    size_t queued = 0;  // bytes in `queue`
    size_t limit = 0;
    ICppFile* file = nullptr;
    bool closing = false;   // no more bytes come
    bool stopping = false;  // drop the rest
    bool failed = false;
    bool done = false;  // the worker has left the file
    CWakeSignal signal;
};

CThreadedFileWriteCallback::CThreadedFileWriteCallback(ICppFile* file, size_t queueBytes)
    : m_state(std::make_shared<State>()) {
    m_state->file = file;
    m_state->limit = queueBytes;
}

CThreadedFileWriteCallback::~CThreadedFileWriteCallback() {
    // Stop runs before the launcher is released, so the worker has left the file before this
    // object goes away.
    Stop();
    m_launcher.Release();
}

bool CThreadedFileWriteCallback::Start() {
    if (m_started || m_state->file == nullptr || !m_state->signal.IsValid()) return false;
    // The worker holds its own reference, so State stays alive if the thread ends after this
    // object.
    std::shared_ptr<State> state = m_state;
    if (!m_launcher.Start([state] { Run(state); })) return false;
    m_started = true;
    return true;
}

void CThreadedFileWriteCallback::Run(const std::shared_ptr<State>& state) {
    State& s = *state;
    std::unique_lock<std::mutex> lock(s.lock);
    for (;;) {
        s.changed.wait(lock, [&s] { return s.stopping || s.closing || !s.queue.empty(); });
        // Stop takes precedence over pending chunks: whatever is still queued is dropped, not
        // written.
        if (s.stopping) break;
        if (s.queue.empty()) {
            // Closing with everything written: the last bytes may still sit in the stream buffer.
            lock.unlock();
            bool flushed = s.file->Flush();
            lock.lock();
            if (!flushed) s.failed = true;
            break;
        }
        std::vector<char> chunk = std::move(s.queue.front());
        s.queue.pop_front();
        s.queued -= chunk.size();
        s.changed.notify_all();  // room for the transfer
        // The lock is released for the slow write, so Write can keep queuing and Stop can set its
        // flag meanwhile.
        lock.unlock();
        bool written = s.file->Write(chunk.data(), chunk.size()) == chunk.size();
        lock.lock();
        if (!written) {
            s.failed = true;
            break;
        }
    }
    // After a failure or a stop, leftovers are discarded. Setting done and the signal tells Write,
    // Stop and the loop that the file is no longer touched.
    s.queue.clear();
    s.queued = 0;
    s.done = true;
    s.changed.notify_all();
    s.signal.Signal();
}

size_t CThreadedFileWriteCallback::Write(const void* data, size_t size, size_t count) {
    size_t n = size * count;
    // Before Start no worker would drain the queue, so bytes are refused and the transfer ends
    // with a write error.
    if (n == 0 || !m_started) return 0;
    State& s = *m_state;
    std::unique_lock<std::mutex> lock(s.lock);
    // One chunk larger than the whole queue still goes in once the queue is empty.
    s.changed.wait(lock, [&s, n] { return s.done || s.closing || s.queued == 0 || s.queued + n <= s.limit; });
    // After Close, or once the worker has ended, nothing more is queued; returning 0 stops the
    // transfer.
    if (s.done || s.closing) return 0;
    const char* bytes = static_cast<const char*>(data);
    s.queue.emplace_back(bytes, bytes + n);
    s.queued += n;
    s.changed.notify_all();
    return n;
}

void CThreadedFileWriteCallback::Close() {
    std::lock_guard<std::mutex> lock(m_state->lock);
    m_state->closing = true;
    m_state->changed.notify_all();
}

bool CThreadedFileWriteCallback::IsDone() const {
    if (!m_started) return true;
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_state->done;
}

bool CThreadedFileWriteCallback::Failed() const {
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_state->failed;
}

int CThreadedFileWriteCallback::GetDescriptor() const { return m_state->signal.GetDescriptor(); }

void CThreadedFileWriteCallback::ClearSignal() const { m_state->signal.Clear(); }

void CThreadedFileWriteCallback::Stop() {
    if (!m_started) return;
    std::unique_lock<std::mutex> lock(m_state->lock);
    m_state->stopping = true;
    m_state->queue.clear();
    m_state->queued = 0;
    m_state->changed.notify_all();
    // Waits at most for the write the worker is in. Only Run sets done, which is why the m_started
    // check above matters.
    m_state->changed.wait(lock, [this] { return m_state->done; });
}
