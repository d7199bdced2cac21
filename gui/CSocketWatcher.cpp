#include "CSocketWatcher.h"

#include <QSocketNotifier>
#include <QTimer>

#include "net/CAITCPClient.h"

CSocketWatcher::CSocketWatcher(QObject* parent) : QObject(parent), m_poll(new QTimer(this)) {
    m_poll->setSingleShot(true);
    connect(m_poll, &QTimer::timeout, this, &CSocketWatcher::ready);
}

// The notifiers go now, while their descriptor is still open, not with the QObject base.
CSocketWatcher::~CSocketWatcher() {
    delete m_read;
    delete m_write;
}

void CSocketWatcher::Watch(int fd, bool wantWrite, bool lookup) {
    if (fd != m_fd || lookup != m_lookup) {
        DropNotifiers();
        if (fd >= 0) {
            m_fd = fd;
            m_lookup = lookup;
            m_read = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            connect(m_read, &QSocketNotifier::activated, this, &CSocketWatcher::ready);
            m_write = new QSocketNotifier(fd, QSocketNotifier::Write, this);
            connect(m_write, &QSocketNotifier::activated, this, &CSocketWatcher::ready);
        }
    }
    // A writable socket would wake the loop on every pass: only while there is something to
    // write (or a connect to complete).
    if (m_write) m_write->setEnabled(wantWrite);
}

void CSocketWatcher::PollAfter(int ms) {
    if (ms < 0)
        m_poll->stop();
    else if (!m_poll->isActive())
        m_poll->start(ms);
}

void CSocketWatcher::Follow(const CAITCPClient& client) {
    const int fd = client.GetWaitDescriptor();
    const bool lookup = fd >= 0 && client.GetSocket() < 0;
    Watch(fd, !lookup && client.WantsWrite(), lookup);
    PollAfter(client.NeedsPoll() ? 0 : -1);
}

void CSocketWatcher::Stop() {
    DropNotifiers();
    m_poll->stop();
}

bool CSocketWatcher::IsWatchingWrite() const { return m_write && m_write->isEnabled(); }

bool CSocketWatcher::IsPollDue() const { return m_poll->isActive(); }

void CSocketWatcher::DropNotifiers() {
    // Possibly called from a notifier's own signal: disabled now, deleted once it has returned.
    for (QSocketNotifier** n : {&m_read, &m_write}) {
        if (!*n) continue;
        (*n)->setEnabled(false);
        (*n)->deleteLater();
        *n = nullptr;
    }
    m_fd = -1;
    m_lookup = false;
}
