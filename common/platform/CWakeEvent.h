#pragma once
// Wakes a thread that waits on descriptors: Set() from any thread (or a signal handler) makes
// the descriptor readable until Reset(). Several Sets before a Reset count as one.
class CWakeEvent {
public:
    CWakeEvent();
    ~CWakeEvent();
    CWakeEvent(const CWakeEvent&) = delete;
    CWakeEvent& operator=(const CWakeEvent&) = delete;

    bool IsValid() const { return m_fd >= 0; }
    // Async-signal-safe.
    void Set();
    void Reset();
    // For WaitForDescriptors (readable while set).
    int GetDescriptor() const { return m_fd; }

private:
    int m_fd;
};
