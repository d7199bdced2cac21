// How long one pass of the operator console's loop spends in its control client, against a
// scripted service over loopback (the window polls the client from its event loop, so the
// slowest poll is the longest the window stalls):
//  control_client_flood_stall: the slowest Poll while 4 MiB of garbage and broken JSON arrive
//    ÷ the slowest Poll while the same bytes arrive as small valid state messages;
//  control_client_handshake_stall: the slowest Poll over INIT and a full configuration answer
//    (a reconnect's first pass) ÷ the slowest Poll over one small state message.
#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "../tests/support/LoopbackPeer.h"
#include "BenchRatio.h"
#include "client/CControlClient.h"
#include "platform/process/PlatformProcess.h"

namespace {

// What the client told: counted from its signals.
struct Counts {
    int states = 0, configs = 0;
};

const std::string z(1, '\0');
const std::string kState = R"({"cmd":"SET_STATE","instance":"1","state":{"playback":"1","volume":0.5,"mute":false}})";

std::string Configs() {
    std::string items;
    for (int i = 0; i < 200; ++i) {
        if (i) items += ",";
        items += "\"key" + std::to_string(i) + "\":\"value " + std::to_string(i) + "\"";
    }
    return R"({"cmd":"SET_CONFIGS","instance":"1","group":"all","configs":{"CFG":{)" + items +
           R"(},"audio":{"device":"default","mode":2},"update":{"auto_install":true,"install_time":"03:00"}}})";
}

// A connected client, greeted, with its two answers read.
struct Rig {
    LoopbackListener server;
    LoopbackPeer peer;
    CControlClient client;
    Counts listener;

    Rig() {
        QObject::connect(&client, &CControlClient::stateReceived, [this](const JSONObject&) { ++listener.states; });
        QObject::connect(&client, &CControlClient::configsChanged, [this] { ++listener.configs; });
        client.Connect("127.0.0.1", server.Port());
        peer.Adopt(server.Accept());
        WaitFor([&] {
            client.Poll();
            return client.IsConnected();
        });
        peer.Send(R"({"cmd":"INIT","version":"1.2.3.4","instances":[{"id":"1"}],"cur_instance":"1"})" + z);
        std::string msg;
        WaitFor([&] {
            client.Poll();
            return peer.NextMessage(&msg, 1) && msg.find("GET_CONFIGS") != std::string::npos;
        });
    }

    // Sends `wire` from another thread (as the service would) and polls until `done`; returns
    // the slowest poll in seconds.
    template <class Done>
    double SlowestPoll(const std::string& wire, Done done) {
        std::thread sender([&] { peer.Send(wire); });
        double slowest = 0;
        WaitFor([&] {
            auto t0 = std::chrono::steady_clock::now();
            client.Poll();
            slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            return done();
        });
        sender.join();
        return slowest;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The client's socket notifiers belong to a Qt application's thread.
    QCoreApplication app(argc, argv);
    WsaStartup();
    Rig rig;

    // Garbage of 4 MiB, then one valid message that marks the end.
    std::string junk;
    for (int i = 0; i < 4; ++i) junk += std::string(1 << 20, 'x') + z + "{not json" + z;
    std::string valid;
    while (valid.size() < junk.size()) valid += kState + z;
    const int validCount = static_cast<int>(valid.size() / (kState.size() + 1));

    double floodStall = 1e30, validStall = 1e30;
    for (int round = 0; round < 3; ++round) {
        int before = rig.listener.states;
        floodStall =
            std::min(floodStall, rig.SlowestPoll(junk + kState + z, [&] { return rig.listener.states > before; }));
        before = rig.listener.states;
        validStall =
            std::min(validStall, rig.SlowestPoll(valid, [&] { return rig.listener.states >= before + validCount; }));
    }
    benchratio::Print("control_client_flood_stall", floodStall / validStall, floodStall * 1e3, validStall * 1e3, "ms");

    const std::string handshake =
        R"({"cmd":"INIT","version":"1.2.3.4","instances":[{"id":"1"},{"id":"2"}],"cur_instance":"1"})" + z + Configs() +
        z;
    double handshakeStall = 1e30, stateStall = 1e30;
    for (int round = 0; round < 20; ++round) {
        int before = rig.listener.configs;
        handshakeStall =
            std::min(handshakeStall, rig.SlowestPoll(handshake, [&] { return rig.listener.configs > before; }));
        std::string msg;
        while (rig.peer.NextMessage(&msg, 0)) {
        }
        before = rig.listener.states;
        stateStall = std::min(stateStall, rig.SlowestPoll(kState + z, [&] { return rig.listener.states > before; }));
    }
    benchratio::Print("control_client_handshake_stall", handshakeStall / stateStall, handshakeStall * 1e3,
                      stateStall * 1e3, "ms");
    return 0;
}
