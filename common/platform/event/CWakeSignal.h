#pragma once
// A descriptor that another thread makes readable, so a main loop that waits on descriptors
// learns that a worker has news without polling. It stays readable until cleared.
class CWakeSignal {
public:
    CWakeSignal();
    ~CWakeSignal();
    CWakeSignal(const CWakeSignal&) = delete;
    CWakeSignal& operator=(const CWakeSignal&) = delete;

    bool IsValid() const { return m_fd >= 0; }
    // -1 when none could be made.
    int GetDescriptor() const { return m_fd; }
    // Any thread.
    void Signal() const;
    // Makes the descriptor unreadable again until the next Signal.
    void Clear() const;

private:
    int m_fd;
};
