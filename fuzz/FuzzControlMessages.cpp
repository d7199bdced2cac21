// Control messages from a local client, TEST_PLAY foremost, dispatched by the real control
// server to a real player instance. The input is a sequence of NUL-terminated messages; the
// client has said INIT as a monitor first.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CAITCPClientRecord.h"
#include "CControlServer.h"
#include "IControlApplication.h"
#include "app/CApplication.h"
#include "instance/CPlayerInstance.h"
#include "json/JSONValue.h"
#include "util/CIniFile.h"

namespace {
class OneInstanceApplication : public IControlApplication {
public:
    std::string GetVersionText() override { return "1.0.0.1"; }
    std::string GetCurrentInstanceId() override { return "1"; }
    JSONValue GetInstanceListJson(const std::string&) override { return MakeJSONArray(); }
    IControlInstance* GetControlInstance(const std::string& id) override { return id == "1" ? instance : nullptr; }
    IControlInstance* instance = nullptr;
};

class DispatchServer : public CControlServer {
public:
    DispatchServer(CEventLoop& loop, IControlApplication* app, CLogger* logger) : CControlServer(loop, app, logger) {}
    void Connect(CAITCPClientRecord* client) { OnClientConnected(client); }
    void Disconnect(CAITCPClientRecord* client) { OnClientDisconnected(client); }
    void Message(const std::string& text, CAITCPClientRecord* client) { OnMessage(text.c_str(), text.size(), client); }
};

struct Fixture {
    Fixture() {
        char pattern[] = "/tmp/fuzz-control-XXXXXX";
        dir = mkdtemp(pattern);
        const std::string cfg = dir + "/cfg.ini";
        if (FILE* f = std::fopen(cfg.c_str(), "w")) {
            std::fputs("[CFG]\nhostname=127.0.0.1:9\nbase_uri=/api/\n", f);
            std::fclose(f);
        }
        ini.Load(cfg);
        logger.SetLevel("DISABLED");
        instance = new CPlayerInstance("1", &app, true, dir + "/inst", ini);
        instance->GetLogger()->SetLevel("DISABLED");
        control.instance = instance;
    }
    std::string dir;
    CIniFile ini;
    CApplication app{false};
    CLogger logger;
    CPlayerInstance* instance = nullptr;
    OneInstanceApplication control;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fixture = new Fixture;
    DispatchServer server(fixture->app.GetEventLoop(), &fixture->control, &fixture->logger);
    CAITCPClientRecord client(-1, 0x7f000001, 1, 0);
    server.Connect(&client);
    server.Message("{\"cmd\":\"INIT\",\"client\":\"monitor\"}", &client);
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size() && !client.IsDisconnecting()) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos) end = input.size();
        const std::string message = input.substr(start, end - start);
        start = end + 1;
        // A new storage path would send the instance's files anywhere on this machine.
        if (ParseJSON(message)["cmd"].AsString() == "SET_CONFIGS") continue;
        server.Message(message, &client);
    }
    // TEST_PLAY again with the numbers of the input, as a client would send them.
    if (size >= 8) {
        int64_t time = 0;
        for (int i = 0; i < 8; ++i) time = static_cast<int64_t>((static_cast<uint64_t>(time) << 8) | data[i]);
        server.Message("{\"cmd\":\"TEST_PLAY\",\"play\":true,\"type\":0,\"filename\":\"a.mp3\",\"time\":" +
                           std::to_string(time) + "}",
                       &client);
    }
    server.Disconnect(&client);
    return 0;
}
