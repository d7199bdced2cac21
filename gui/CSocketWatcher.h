#pragma once
// Watches one non-blocking socket from the Qt event loop for a desktop program that polls its
// own client (CAITCPClient and its kin): a read notifier always, a write notifier only while
// the owner waits to write (a connect under way, queued output), and a timer for work that no
// descriptor announces (a failed send to report). While a host name is looked up, the lookup's
// own descriptor is watched instead of the socket. Each of them ends in the one signal `ready`,
// on which the owner polls its client and then tells the watcher what to follow next.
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
    // different descriptor than before gets fresh notifiers, and so does the same number when
    // it now stands for something else (`lookup`: a lookup's descriptor, whose number the
    // socket may get once the lookup has closed it).
    void Watch(int fd, bool wantWrite, bool lookup = false);
    // `ready` once `ms` have passed (0: at the next pass of the event loop), unless a timed poll
    // is already due; a negative `ms` cancels it.
    void PollAfter(int ms);
    // Follows `client`: the lookup's descriptor while a host name is looked up, then the
    // socket, writing while it wants to write, and a poll at once for a failed send (which has a
    // descriptor but nothing to wake for).
    void Follow(const CAITCPClient& client);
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
    bool m_lookup = false;
    QSocketNotifier* m_read = nullptr;
    QSocketNotifier* m_write = nullptr;
    QTimer* m_poll;
};
