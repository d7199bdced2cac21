/*
 * Wraps the local broadcast socket for the Qt event loop. Listen opens the socket and puts a read
 * notifier on its descriptor, each readable event turns every received message into a
 * messageReceived signal, and Close removes the notifier before closing the socket.
 */
#include "CBroadcastNotifier.h"

#include <QSocketNotifier>

CBroadcastNotifier::CBroadcastNotifier(QObject* parent) : QObject(parent) {}

CBroadcastNotifier::~CBroadcastNotifier() { Close(); }

bool CBroadcastNotifier::Listen(const QString& program, int* error) {
    // Listening again starts from scratch: any earlier notifier and socket go first, so a failed
    // Listen leaves nothing listening.
    Close();
    if (!m_broadcast.Listen(program.toStdString(), error)) return false;
    m_notifier = new QSocketNotifier(m_broadcast.GetDescriptor(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this]() { OnReadable(); });
    return true;
}

void CBroadcastNotifier::Close() {
    // The notifier must go before its descriptor is closed.
    delete m_notifier;
    m_notifier = nullptr;
    m_broadcast.Close();
}

void CBroadcastNotifier::OnReadable() {
    for (const std::string& message : m_broadcast.Receive()) emit messageReceived(QString::fromStdString(message));
}

int CBroadcastNotifier::Broadcast(const QString& name, int* error) {
    return CLocalBroadcast::Broadcast(name.toStdString(), error);
}
