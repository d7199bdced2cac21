/*
 * Each scripted client takes a shared ClientLog by reference and writes into it every URL passed
 * to ConnectUrl, every Send payload and every forced disconnect, while both of its connect calls
 * answer with the log's connectSucceeds flag. The owner gives the socket its logger, mixer, no
 * HTTP session, and a URL store that only appends, so a test reads the socket's effects from the
 * log, the capture and the saved list.
 */
#pragma once
// The live socket's surroundings in tests: a scripted websocket client in place of the
// connection, and an owner with a real mixer (without a device) on a settable clock.
#include <memory>
#include <string>
#include <vector>

#include "../common/LogCapture.h"
#include "../media/MediaTestSupport.h"
#include "log/CLogger.h"
#include "net/IWebSocketClient.h"
#include "playback/ILiveStreamResources.h"
#include "sound/CAudioOutput.h"

// What the scripted clients saw, kept beyond their destruction.
struct ClientLog {
    std::vector<std::string> urls;
    std::vector<std::string> sent;
    // Counts only Disconnect(true); a plain disconnect leaves it unchanged.
    int forcedDisconnects = 0;
    // Raised by each client's constructor, so its change across a call tells how many clients that
    // call created.
    int clients = 0;
    bool connectSucceeds = true;
    bool inputPaused = false;
};

class CScriptedClient final : public IWebSocketClient {
public:
    explicit CScriptedClient(ClientLog& log) : m_log(log) { ++m_log.clients; }
    bool Connect(const char*, int) override { return m_log.connectSucceeds; }
    void Disconnect(bool force) override { m_log.forcedDisconnects += force ? 1 : 0; }
    // Reports the whole length as written but records nothing, unlike Send.
    size_t SendBinary(const void*, size_t length) override { return length; }
    std::string GetHost() const override { return "127.0.0.1"; }
    std::string GetLastErrorText() const override { return "refused"; }
    bool SetSendBufferSize(int) override { return true; }
    int GetSendBufferSize() const override { return 0; }
    bool SetRecvBufferSize(int) override { return true; }
    int GetRecvBufferSize() const override { return 0; }
    bool ConnectUrl(const std::string& url) override {
        m_log.urls.push_back(url);
        return m_log.connectSucceeds;
    }
    bool Send(const void* data, size_t length, bool, bool) override {
        m_log.sent.emplace_back(static_cast<const char*>(data), length);
        return true;
    }
    bool Ping() override { return true; }
    void SetInputPaused(bool paused) override { m_log.inputPaused = paused; }

private:
    ClientLog& m_log;
};

class CTestOwner : public ILiveStreamResources {
public:
    CTestOwner() : capture(logger) {
        AudioDeviceSettings settings;
        audio.Configure(settings);
    }
    CLogger* GetLogger() override { return &logger; }
    CAudioOutput* GetAudioOutput() override { return &audio; }
    CHttpSession* GetLiveSession() override { return nullptr; }
    void SaveLiveUrl(const std::string& url) override { saved.push_back(url); }

    // capture is built from logger, so logger must stay declared before it; likewise mediaClock
    // before audio.
    CLogger logger;
    LogCapture capture;
    CFakeClock mediaClock;
    CAudioOutput audio{nullptr, &mediaClock};
    std::vector<std::string> saved;
};
