// NUL framing of the control server: the bytes of one client cut into reads at the places the
// input chooses; every message handed on must be whole and carry its terminator.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CAITCPClientRecord.h"
#include "CAITCPServer.h"
#include "log/CLogger.h"
#include "platform/event/CEventLoop.h"

namespace {
class FramingServer : public CAITCPServer {
public:
    FramingServer() : CAITCPServer(m_loop, &m_quiet) {}
    void Feed(std::vector<char>& bytes, CAITCPClientRecord* client) {
        bytes.push_back('\0');  // the receive buffer always ends with a terminator of its own
        ProcessReceivedString(bytes.data(), bytes.size() - 1, client);
    }

protected:
    void OnMessage(const char* text, size_t length, CAITCPClientRecord*) override {
        if (text[length] != '\0' || std::memchr(text, 0, length)) __builtin_trap();
    }

private:
    // The base keeps a reference to it: it must exist before the base is constructed.
    static CEventLoop m_loop;
    CLogger m_quiet;
};
CEventLoop FramingServer::m_loop;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FramingServer server;
    server.SetPendingBudget(1 << 16);
    CAITCPClientRecord client(-1, 0x7f000001, 1, 0);
    // Byte 0xff followed by a length byte cuts a read; everything else is payload.
    std::vector<char> read;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xff && i + 1 < size) {
            server.Feed(read, &client);
            read.clear();
            ++i;
            continue;
        }
        read.push_back(static_cast<char>(data[i]));
    }
    server.Feed(read, &client);
    return 0;
}
