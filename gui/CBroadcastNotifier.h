#pragma once
// The Qt side of the local broadcast: listens on this program's broadcast socket from the
// event loop and emits each message that arrives, where a Windows program would have received
// a registered window message.
#include <QObject>
#include <QString>

#include "platform/desktop/CLocalBroadcast.h"

class QSocketNotifier;

class CBroadcastNotifier : public QObject {
    Q_OBJECT
public:
    explicit CBroadcastNotifier(QObject* parent = nullptr);
    ~CBroadcastNotifier() override;

    // Starts listening as `program` (the socket is `<runtime>/<program>-<pid>.sock`).
    // False with *error (errno-style) when it cannot.
    bool Listen(const QString& program, int* error = nullptr);
    void Close();
    bool IsListening() const { return m_broadcast.GetDescriptor() >= 0; }
    const std::string& GetPath() const { return m_broadcast.GetPath(); }

    // Sends `name` to every listening program of this user; see CLocalBroadcast::Broadcast.
    static int Broadcast(const QString& name, int* error = nullptr);

signals:
    void messageReceived(const QString& name);

private:
    void OnReadable();

    CLocalBroadcast m_broadcast;
    QSocketNotifier* m_notifier = nullptr;
};
