#pragma once
// The local broadcast that replaces window messages between the desktop programs of one user.
// Each listening program binds a datagram socket `<runtime>/<program>-<pid>.sock`; a broadcast
// sends a short text (the message name) to every socket in that folder, without waiting on a
// receiver that does not read, and removes the sockets nobody listens on any more (left by a
// program that died). A listener's owner watches GetDescriptor for reading (a QSocketNotifier
// on the GUI side) and calls Receive.
//
// Threading: one owner thread per object; Broadcast may be called from any thread.
#include <string>
#include <vector>

class CLocalBroadcast {
public:
    // The longest message that is delivered; longer ones are cut by the receiver.
    static constexpr size_t kMaxMessage = 256;
    // How long a send waits on one receiver whose queue is full before it is skipped.
    static constexpr int kSendTimeoutMs = 100;

    CLocalBroadcast() = default;
    // Closes and removes the socket.
    ~CLocalBroadcast();
    CLocalBroadcast(const CLocalBroadcast&) = delete;
    CLocalBroadcast& operator=(const CLocalBroadcast&) = delete;

    // Binds `<runtime>/<program>-<pid>.sock` (a stale file of the same name is replaced).
    // False with *error (errno-style) when the folder or the socket cannot be used.
    bool Listen(const std::string& program, int* error = nullptr);
    // Stops listening and removes the socket file.
    void Close();
    // The descriptor to watch for reading; -1 when not listening.
    int GetDescriptor() const { return m_fd; }
    const std::string& GetPath() const { return m_path; }
    // Every message waiting now, oldest first; never blocks.
    std::vector<std::string> Receive();

    // Sends `name` to every listening socket in the runtime folder, this process's own
    // included. Returns how many received it, or -1 (with *error) when the folder cannot be
    // used; sockets whose owner is gone are removed on the way.
    static int Broadcast(const std::string& name, int* error = nullptr);

private:
    int m_fd = -1;
    std::string m_path;
};
