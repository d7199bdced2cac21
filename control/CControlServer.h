#pragma once
// The local control server. Interim form: listens, polls and shuts down on a
// non-blocking socket; sessions and the protocol arrive with the control channel.
#include <cstdint>
#include <string>

class CLogger;
class CApplication;

class CControlServer {
public:
    explicit CControlServer(CLogger* logger);
    ~CControlServer();
    // Starts listening. Port 0 is refused: it would listen on a random port nobody finds.
    bool Start(const std::string& address, int port);
    // One poll pass; false when there is no listening socket.
    bool Poll();
    void Shutdown();
    bool IsListening() const { return m_listenFd >= 0; }
    int GetListenAttempts() const { return m_listenAttempts; }
    // Re-listens on the address and port of the last Start.
    bool Restart();

private:
    CLogger* m_logger;
    int m_listenFd = -1;
    std::string m_address;
    int m_port = 0;
    int m_listenAttempts = 0;
};
