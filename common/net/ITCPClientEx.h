#pragma once
// The TCP client's tuning and its descriptor.
#include "net/ITCPClient.h"

class ITCPClientEx : public ITCPClient {
public:
    virtual bool SetSendBufferSize(int bytes) = 0;
    virtual int GetSendBufferSize() const = 0;
    virtual bool SetRecvBufferSize(int bytes) = 0;
    virtual int GetRecvBufferSize() const = 0;
    // The descriptor (-1 when none), for diagnostics.
    virtual int GetSocket() const = 0;
};
