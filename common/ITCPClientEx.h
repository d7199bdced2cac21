#pragma once
// The TCP client's tuning and what an event loop needs to watch its socket.
#include "ITCPClient.h"

class ITCPClientEx : public ITCPClient {
public:
    virtual bool SetSendBufferSize(int bytes) = 0;
    virtual int GetSendBufferSize() const = 0;
    virtual bool SetRecvBufferSize(int bytes) = 0;
    virtual int GetRecvBufferSize() const = 0;
    // The descriptor (-1 when none) and the SOCK_EV_* bits it waits for, for an epoll set.
    virtual int GetSocket() const = 0;
    virtual int GetWantedEvents() const = 0;
};
