#pragma once
// Lets the content server push a live audio stream to a player instance: asks the server for
// the stream's websocket URL ("get_live_url"), keeps a websocket connection to it, logs in when
// asked, and between live_start and live_stop decodes the binary messages with a stream decoder
// and plays them on mixer channel 3, over everything else, as that channel's PCM source.
//
// The connection, the reconnect, the ping time-out and the end of a drained stream (a timer set
// for when the mixer should have taken the sound still buffered) run on the main loop's socket
// and timer events; the instance hears of news through the activity callback it gives.
//
// Nothing of the stream is dropped. The decoder takes stream bytes only while its sound (chunk)
// ring has room for what it decodes; what it cannot take yet is held here, and the websocket is
// not read meanwhile, so the server's later messages wait in the connection. As the mixer takes
// sound out, the decoder's room handler wakes the main loop through an injected event, which
// goes on decoding and feeds the held bytes: no timer polls for room. The server's pings wait in
// the connection as well, so the ping time-out counts only the time the websocket is read: a
// sender far ahead of real time keeps its stream, and a silent one is still ended once the
// socket reads again.
//
// Threads: everything runs on the main loop except Read and IsFinished, which the mixer calls
// from the audio thread (the mixer takes and gives up its reference on the main loop: the audio
// thread never drops a source). The lock guards the decoder's existence and the
// leftover PCM; decoding itself runs outside it (the decoder's chunk ring has its own lock), so
// a Feed never holds up the audio callback. From Read the decoder may call its room handler,
// which only schedules the injected event: the audio thread feeds, decodes and frees nothing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/IWebSocketCallback.h"
#include "platform/event/CInjectEvent.h"
#include "platform/event/CTimerEvent.h"
#include "sound/IDataReader.h"

class CEventLoop;
class CLogger;
class CStreamDecoder;
class IAsyncRequest;
class ILiveStreamResources;
class IWebSocketClient;
class JSONValue;

class CLiveSocket final : public IWebSocketCallback, public IDataReader {
public:
    static constexpr int kChannel = 3;
    static constexpr int64_t kFirstReconnectDelayMs = 10000;
    static constexpr int64_t kMaxReconnectDelayMs = 300000;
    static constexpr int64_t kPingTimeoutMs = 60000;
    static constexpr int64_t kUrlRetryMs = 30000;
    static constexpr int64_t kUrlRefreshMs = 1200000;
    // After live_stop, the soonest the end of the stream is looked for again.
    static constexpr int64_t kDrainRecheckMs = 5;
    // Makes the websocket client (tests put a scripted one in its place).
    using ClientFactory = std::function<std::unique_ptr<IWebSocketClient>(IWebSocketCallback*)>;

    // The reference count starts at 1; the owner gives it up with Release. `onActivity` is
    // called when the connection or the stream changed (the owner's state may follow).
    CLiveSocket(CEventLoop& loop, ILiveStreamResources* owner, std::function<void()> onActivity = {},
                ClientFactory factory = ClientFactory());
    CLiveSocket(const CLiveSocket&) = delete;
    CLiveSocket& operator=(const CLiveSocket&) = delete;

    void SetAuth(const std::string& identity, const std::string& token);
    // (Re)connects to `url`; an empty URL asks the server for one first.
    void Connect(const std::string& url);
    // Gives up, on the main loop, everything that belongs to it: the connection, the URL
    // request and the stream (taken off channel 3). Call it before the owner's Release: the
    // mixer may still hold a reference, given up later on the main loop, and by then only
    // memory is left to free.
    void Shutdown();
    // The events' callbacks, public so that tests with a settable clock can run them: the
    // reconnect once its delay has passed (by the settable monotonic clock), the ping time-out,
    // the decoder having room again (decoding goes on and held stream bytes are fed), and the
    // end of a drained stream.
    void CheckReconnect();
    void CheckPingTimeout();
    void FeedHeldBytes();
    void CheckDrained();
    // The reply to "get_live_url"; returns the delay until the next request.
    int64_t OnLiveUrlReply(bool transferOk, long httpCode, const std::string& errorText, const std::string& body);

    bool IsConnected() const { return m_connected; }
    bool IsStreaming() const { return m_streaming; }
    bool HasDecoder() const { return m_hasDecoder.load(std::memory_order_acquire); }
    bool IsReconnectPending() const { return m_reconnectPending; }
    // Monotonic ms at which the pending reconnect runs (its timer's deadline).
    uint64_t GetReconnectDeadline() const { return m_reconnectTimer.GetDeadline(); }
    IWebSocketClient* GetClient() const { return m_client.get(); }
    size_t GetHeldBytes() const { return m_held.size() - m_heldDone; }
    int64_t GetReconnectDelayMs() const { return m_reconnectDelayMs; }
    int64_t GetAttemptTimeMs() const { return m_attemptMs; }
    const std::string& GetUrl() const { return m_url; }
    // Lower-case hex MD5 of salt + ":" + token: the proof of the login message.
    static std::string LoginToken(const std::string& salt, const std::string& token);
    // Only URLs the websocket client connects (ws, wss, http, https) are taken from the server.
    static bool IsWebSocketUrl(const std::string& url);

    // IWebSocketCallback
    void OnConnected() override;
    void OnDisconnected() override;
    void OnError() override;
    void OnIOError() override;
    void OnBinaryMessage(const char* data, size_t length) override;
    void OnTextMessage(const char* text, size_t length) override;
    void OnPing() override;
    void OnPong(int64_t roundTripMs) override;

    // IDataReader (mixer thread)
    long AddRef() override;
    long Release() override;
    bool IsFinished() override;
    int32_t Read(uint8_t* buffer, int32_t len) override;
    void Stop() override {}

private:
    ~CLiveSocket() override;
    static void OnLiveUrlRequest(IAsyncRequest* request, void* userData);
    void DestroyClient();
    void StopStream();
    // Feeds stream bytes in pieces while the decoder's rings have room; returns how many it
    // took (all of them, when the stream ended on the way).
    size_t FeedStream(const uint8_t* data, size_t length);
    // Feeds what waits in m_held; true when nothing waits any more.
    bool FeedHeld();
    // After live_stop, once every held byte is in: the decoder hears that nothing more comes.
    void FinishStop();
    // Stops or resumes reading the websocket; the ping time-out stands still meanwhile.
    void PauseInput(bool paused);
    void ScheduleReconnect();
    // Sets the drain timer for when the mixer should have taken what is buffered.
    void ScheduleDrainCheck();
    void Notify();
    void SendText(const JSONValue& message);
    void OnGetAuth(const JSONValue& message);
    void OnLiveStart(const JSONValue& message);
    void OnLiveStop();
    CLogger* Logger() const;

    ILiveStreamResources* m_owner;
    std::function<void()> m_onActivity;
    ClientFactory m_factory;
    std::unique_ptr<IWebSocketClient> m_client;
    CTimerEvent m_reconnectTimer;
    CTimerEvent m_pingTimer;
    CTimerEvent m_drainTimer;
    // Scheduled from the mixer's thread by the decoder's room handler.
    CInjectEvent m_roomEvent;
    IAsyncRequest* m_urlRequest = nullptr;
    std::atomic<long> m_refs{1};

    std::mutex m_lock;
    std::unique_ptr<CStreamDecoder> m_decoder;
    std::vector<uint8_t> m_leftover;
    size_t m_leftoverDone = 0;
    std::vector<uint8_t> m_chunk;
    std::atomic<bool> m_hasDecoder{false};
    // Stream bytes the decoder could not take yet (main loop only). While some wait, the
    // websocket is not read, so the server's later messages wait in the connection.
    std::vector<uint8_t> m_held;
    size_t m_heldDone = 0;
    // live_stop came while bytes were held: they go in first, then the decoder is stopped.
    bool m_stopPending = false;
    // The websocket is not read (bytes are held), since m_pausedAtMs.
    bool m_inputPaused = false;
    int64_t m_pausedAtMs = 0;

    uint64_t m_received = 0;
    bool m_connected = false;
    bool m_reconnectPending = false;
    bool m_streaming = false;
    bool m_dropLogged = false;
    int64_t m_attemptMs = 0;
    // When the last ping was read (or the connection made), moved on by every pause since.
    int64_t m_lastPingMs = 0;
    int64_t m_reconnectDelayMs = kFirstReconnectDelayMs;
    std::string m_url;
    std::string m_identity;
    std::string m_token;
};
