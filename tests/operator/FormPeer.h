#pragma once
// A Qt application for widget tests and a scripted peer playing the service for a real
// CControlClient: the forms' requests are read off the wire.
#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <string>

#include "GuiTestSupport.h"
#include "ServiceRig.h"
#include "client/CControlClient.h"

// The forms share the test program's one application: Qt allows a single QApplication per
// process, and a second one leaks the first one's colour map and palette.
inline QApplication& FormTestApplication() { return TestApplication(); }

class FormPeer {
public:
    FormPeer() {
        FormTestApplication();
        client.SetListener(&listener);
        Ready = client.Connect("127.0.0.1", server.Port());
        if (!Ready) return;
        peer.Adopt(server.Accept());
        Ready = peer.IsOpen() && PollUntil([&] { Pump(); }, [&] { return client.IsConnected(); });
        if (!Ready) return;
        Ready = peer.Send(
            std::string(R"({"cmd":"INIT","version":"1.0.0.1","instances":[{"id":"1"}],"cur_instance":"1"})") + '\0');
        std::string msg;
        Ready = Ready && Next(&msg) && Next(&msg);  // INIT answer, GET_CONFIGS
    }
    void Pump() {
        client.Poll();
        QApplication::processEvents();
    }
    // The next message the client sent, pumping Qt and the client meanwhile.
    // A short `ms` is for a check that nothing is sent; a wait for a message leaves the default.
    bool Next(std::string* msg, int ms = static_cast<int>(kTestDeadline.count())) {
        return WaitFor(
            [&] {
                Pump();
                return peer.NextMessage(msg, 2);
            },
            std::chrono::milliseconds(ms));
    }
    // Every message sent until `count` of them carry "cmd" `cmd` (however long a busy machine
    // takes), and then within `quietMs` more (so that one too many is seen).
    std::vector<std::string> Collect(const std::string& cmd, size_t count, int quietMs) {
        std::vector<std::string> all;
        std::string msg;
        size_t seen = 0;
        WaitFor([&] {
            Pump();
            while (peer.NextMessage(&msg, 3)) {
                all.push_back(msg);
                seen += msg.find("\"cmd\":\"" + cmd + "\"") != std::string::npos;
            }
            return seen >= count;
        });
        for (auto& m : Drain(quietMs)) all.push_back(m);
        return all;
    }
    // Every message sent within `ms`.
    std::vector<std::string> Drain(int ms) {
        std::vector<std::string> all;
        std::string msg;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            Pump();
            while (peer.NextMessage(&msg, 3)) all.push_back(msg);
        }
        return all;
    }

    bool Ready = false;
    LoopbackListener server;
    LoopbackPeer peer;
    CControlClient client;
    RecordingListener listener;
};
