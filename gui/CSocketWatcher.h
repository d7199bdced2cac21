#pragma once
// Watches one non-blocking socket from the Qt event loop for a desktop program that polls its
// own client (CAITCPClient and its kin): a read notifier always, a write notifier only while
// the owner waits to write (a connect under way, queued output), and a timer for work that no
// descriptor announces (a host name still being looked up, a failed send to report). Each of
// them ends in the one signal `ready`, on which the owner polls its client and then tells the
// watcher what to follow next.
//
// The notifiers and the timer are children of the watcher; notifiers that no longer serve are
// disabled at once and deleted once control is back in the event loop, so the owner may change
// what is watched from inside its own `ready` slot. The watcher must stop (or be deleted)
// before the descriptor it watches is closed.
//
// Threading: the thread that owns the watcher only.
#include <QObject>

class CAITCPClient;
class QSocketNotifier;
class QTimer;

class CSocketWatcher : public QObject {
    Q_OBJECT
public:
    explicit CSocketWatcher(QObject* parent = nullptr);
    ~CSocketWatcher() override;

    // Watches `fd` for reading, and for writing while `wantWrite`; -1 watches nothing. A
    // different descriptor than before gets fresh notifiers.
    void Watch(int fd, bool wantWrite);
    // `ready` once `ms` have passed (0: at the next pass of the event loop), unless a timed poll
    // is already due; a negative `ms` cancels it.
    void PollAfter(int ms);
    // Follows `client`: its descriptor, writing while it wants to write, and a poll after
    // `lookupPollMs` while a host name is looked up (at once for a failed send, which has a
    // descriptor but nothing to wake for).
    void Follow(const CAITCPClient& client, int lookupPollMs);
    // Watches nothing and cancels the timed poll.
    void Stop();

    int Socket() const { return m_fd; }
    bool IsWatchingWrite() const;
    bool IsPollDue() const;

signals:
    // The socket is readable or writable, or the timed poll is due.
    void ready();

private:
    void DropNotifiers();

    int m_fd = -1;
    QSocketNotifier* m_read = nullptr;
    QSocketNotifier* m_write = nullptr;
    QTimer* m_poll;
};
