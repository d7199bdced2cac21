#include "playback/CLiveSocket.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "crypto/CMD5.h"
#include "decode/CStreamDecoder.h"
#include "http/CHttpSession.h"
#include "http/IAsyncRequest.h"
#include "json/JSONObject.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"
#include "net/CWebSocketClient.h"
#include "playback/ILiveStreamResources.h"
#include "sound/CAudioOutput.h"
#include "time/Clock.h"
#include "util/StringUtils.h"

namespace {
const char* const kLiveUrlPath = "get_live_url";
// The reply is a small JSON object with one URL: anything near this size is no such reply.
constexpr size_t kLiveUrlReplyLimit = 64 * 1024;
}  // namespace

CLiveSocket::CLiveSocket(CEventLoop& loop, ILiveStreamResources* owner, std::function<void()> onActivity,
                         ClientFactory factory)
    : m_owner(owner),
      m_onActivity(std::move(onActivity)),
      m_factory(std::move(factory)),
      m_reconnectTimer(loop, [this] { CheckReconnect(); }),
      m_pingTimer(loop, [this] { CheckPingTimeout(); }),
      m_drainTimer(loop, [this] { CheckDrained(); }),
      m_roomEvent(loop, [this] { FeedHeldBytes(); }) {
    if (!m_factory)
        m_factory = [&loop](IWebSocketCallback* callback) -> std::unique_ptr<IWebSocketClient> {
            return std::make_unique<CWebSocketClient>(loop, callback);
        };
}

CLiveSocket::~CLiveSocket() {
    DestroyClient();
    StopStream();
    if (m_urlRequest) {
        m_urlRequest->Cancel();
        m_urlRequest->Release();
    }
}

void CLiveSocket::Shutdown() {
    DestroyClient();
    StopStream();
    if (m_urlRequest) {
        m_urlRequest->Cancel();
        m_urlRequest->Release();
        m_urlRequest = nullptr;
    }
    m_connected = false;
    m_reconnectPending = false;
    m_reconnectTimer.Cancel();
    m_pingTimer.Cancel();
    m_drainTimer.Cancel();
    m_roomEvent.Cancel();
    // Nothing of the owner is used from here on, whoever ends up deleting the socket.
    m_owner = nullptr;
    m_onActivity = nullptr;
}

CLogger* CLiveSocket::Logger() const { return m_owner ? m_owner->GetLogger() : g_pLogger; }

std::string CLiveSocket::LoginToken(const std::string& salt, const std::string& token) {
    return MD5Hex(salt + ":" + token);
}

bool CLiveSocket::IsWebSocketUrl(const std::string& url) {
    // The websocket client connects an http or https URL as it does ws and wss.
    std::string head = url.substr(0, 8);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* scheme : {"ws://", "wss://", "http://", "https://"})
        if (head.rfind(scheme, 0) == 0) return true;
    return false;
}

void CLiveSocket::SetAuth(const std::string& identity, const std::string& token) {
    m_identity = identity;
    m_token = token;
}

void CLiveSocket::DestroyClient() {
    m_pingTimer.Cancel();
    // A new connection is read from the start.
    m_inputPaused = false;
    // Moved out first: its destructor must not find itself still installed here.
    std::unique_ptr<IWebSocketClient> client = std::move(m_client);
}

void CLiveSocket::Notify() {
    if (m_onActivity) m_onActivity();
}

void CLiveSocket::Connect(const std::string& url) {
    DestroyClient();
    StopStream();
    m_connected = false;
    m_reconnectPending = false;
    m_reconnectTimer.Cancel();
    m_attemptMs = MonotonicMsLocked();
    m_url = url;
    if (CLogger* log = Logger()) log->Log(LL_INFO) << "LiveSocket connect " << url << " " << m_identity;
    CHttpSession* session = m_owner ? m_owner->GetLiveSession() : nullptr;
    if (!m_urlRequest && session) {
        if (session->CreateRequestRef(&m_urlRequest) && m_urlRequest->SetOutputString(kLiveUrlReplyLimit)) {
            m_urlRequest->SetUserCallback(&CLiveSocket::OnLiveUrlRequest, this);
            if (url.empty()) {
                m_urlRequest->Get(kLiveUrlPath);
                return;
            }
            m_urlRequest->Schedule(kLiveUrlPath, kUrlRetryMs, nullptr, nullptr);
        } else if (CLogger* log = Logger()) {
            log->Log(LL_ERROR) << "Initialization of 'get_live_url' request failed.";
        }
    }
    if (url.empty()) return;
    if (!IsWebSocketUrl(url)) {
        // Only the server's own answer can fix it: no connection until then.
        if (CLogger* log = Logger()) log->Log(LL_ERROR) << "Wrong live URL " << url;
        return;
    }
    m_client = m_factory(this);
    if (m_identity.empty() || !m_client) return;
    if (CLogger* log = Logger()) log->Log(LL_INFO) << "Connect websocket to " << url;
    if (!m_client->ConnectUrl(url)) {
        if (CLogger* log = Logger()) log->Log(LL_ERROR) << "websockConnect failed";
        DestroyClient();
        ScheduleReconnect();
    }
}

void CLiveSocket::OnLiveUrlRequest(IAsyncRequest* request, void* userData) {
    auto* self = static_cast<CLiveSocket*>(userData);
    // Connect below may replace nothing of the request: it is held for the socket's life.
    int64_t delay =
        self->OnLiveUrlReply(!request->HasError(), request->GetHttpCode(), request->GetErrorText(), request->GetBody());
    request->Schedule(kLiveUrlPath, delay, nullptr, nullptr);
}

int64_t CLiveSocket::OnLiveUrlReply(bool transferOk, long httpCode, const std::string& errorText,
                                    const std::string& body) {
    CLogger* log = Logger();
    if (!transferOk || httpCode != 200) {
        if (log) log->Log(LL_ERROR) << "get_live_url failed " << errorText;
        return kUrlRetryMs;
    }
    JSONValue reply = ParseJSON(body);
    if (!reply.IsObject()) {
        if (log) log->Log(LL_ERROR) << "Wrong get_live_url response " << LogExcerpt(body);
        return kUrlRetryMs;
    }
    if (reply["result"] != "OK") {
        if (log) log->Log(LL_ERROR) << "get_live_url error, result = " << reply["result"].AsString();
        return kUrlRetryMs;
    }
    std::string url = reply["live_url"].AsString();
    if (log) log->Log(LL_DEBUG) << "Live URL " << url;
    if (!IsWebSocketUrl(url)) {
        if (log) log->Log(LL_ERROR) << "Wrong get_live_url response " << LogExcerpt(body);
        return kUrlRetryMs;
    }
    if (url != m_url) {
        if (m_owner) m_owner->SaveLiveUrl(url);
        Connect(url);
    }
    return kUrlRefreshMs;
}

void CLiveSocket::ScheduleReconnect() {
    m_reconnectPending = true;
    m_attemptMs = MonotonicMsLocked();
    m_reconnectDelayMs = std::min<int64_t>(m_reconnectDelayMs * 3 / 2, kMaxReconnectDelayMs);
    m_reconnectTimer.Schedule(m_reconnectDelayMs);
}

void CLiveSocket::CheckReconnect() {
    if (!m_reconnectPending) return;
    int64_t left = m_attemptMs + m_reconnectDelayMs - MonotonicMsLocked();
    if (left > 0) {
        m_reconnectTimer.Schedule(left);
        return;
    }
    m_reconnectPending = false;
    Connect(m_url);
}

void CLiveSocket::CheckPingTimeout() {
    // While the socket holds reading back the server's pings wait in the connection: the
    // silence is ours, and the time-out counts again once reading resumes.
    if (!m_client || !m_connected || m_inputPaused) return;
    int64_t now = MonotonicMsLocked();
    if (now - m_lastPingMs > kPingTimeoutMs) {
        if (CLogger* log = Logger()) log->Log(LL_WARNING) << "Websocket ping timeout, disconnect";
        m_client->Disconnect(true);
        return;
    }
    // A ping came meanwhile: the time-out counts from it.
    m_pingTimer.Schedule(m_lastPingMs + kPingTimeoutMs + 1 - now);
}

void CLiveSocket::PauseInput(bool paused) {
    if (m_client) m_client->SetInputPaused(paused);
    if (paused == m_inputPaused) return;
    m_inputPaused = paused;
    const int64_t now = MonotonicMsLocked();
    if (paused) {
        m_pausedAtMs = now;
        m_pingTimer.Cancel();
        return;
    }
    // The silence counted since the last ping leaves the pause out; a ping that the receive
    // under way delivered after the pause began counts as just read.
    m_lastPingMs += now - std::max(m_pausedAtMs, m_lastPingMs);
    if (m_client && m_connected) m_pingTimer.Schedule(m_lastPingMs + kPingTimeoutMs + 1 - now);
}

void CLiveSocket::FeedHeldBytes() {
    if (!HasDecoder()) return;
    // The mixer has made room: the decoder goes on with what it holds, then the held bytes
    // follow. When the ring fills up again first, the room handler calls once more.
    m_decoder->Decode();
    if (!FeedHeld()) return;
    if (m_stopPending) {
        FinishStop();
        return;
    }
    // Everything held went in: the websocket is read again.
    PauseInput(false);
}

void CLiveSocket::FinishStop() {
    m_stopPending = false;
    if (HasDecoder()) m_decoder->Stop();
    PauseInput(false);
    ScheduleDrainCheck();
}

void CLiveSocket::ScheduleDrainCheck() {
    if (!HasDecoder() || m_streaming) return;
    int64_t left;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const int64_t bytesPerSecond =
            std::max(1, m_decoder->GetSampleRate()) * int64_t{CStreamDecoder::kOutputChannels} * 2;
        left =
            m_decoder->BufferedMs() + static_cast<int64_t>(m_leftover.size() - m_leftoverDone) * 1000 / bytesPerSecond;
    }
    m_drainTimer.Schedule(std::max<int64_t>(left, kDrainRecheckMs));
}

void CLiveSocket::CheckDrained() {
    // After live_stop the channel is freed once the mixer has taken what was buffered.
    if (!HasDecoder() || m_streaming) return;
    bool drained;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        drained = m_decoder->IsPlayedOut() && m_leftoverDone >= m_leftover.size();
    }
    if (!drained) {
        ScheduleDrainCheck();
        return;
    }
    StopStream();
    Notify();
}

void CLiveSocket::OnConnected() {
    if (CLogger* log = Logger()) log->Log(LL_INFO) << "Websocket connected " << m_url;
    m_reconnectDelayMs = kFirstReconnectDelayMs;
    m_connected = true;
    m_lastPingMs = MonotonicMsLocked();
    m_pingTimer.Schedule(kPingTimeoutMs + 1);
    JSONValue hello = MakeJSONObject();
    hello["cmd"] = "init_connection";
    hello["type"] = "player";
    SendText(hello);
    Notify();
}

void CLiveSocket::OnDisconnected() {
    m_connected = false;
    if (CLogger* log = Logger()) log->Log(LL_WARNING) << "Websocket disconnected";
    m_pingTimer.Cancel();
    StopStream();
    ScheduleReconnect();
    Notify();
}

void CLiveSocket::OnError() {
    if (CLogger* log = Logger())
        log->Log(LL_ERROR) << "Websocket connection error " << (m_client ? m_client->GetLastErrorText() : "");
    m_connected = false;
    m_pingTimer.Cancel();
    ScheduleReconnect();
    Notify();
}

void CLiveSocket::OnIOError() {
    if (CLogger* log = Logger())
        log->Log(LL_ERROR) << "Websocket I/O error " << (m_client ? m_client->GetLastErrorText() : "");
    StopStream();
    // The client reports OnDisconnected after this; the reconnect is scheduled there.
}

void CLiveSocket::OnPing() { m_lastPingMs = MonotonicMsLocked(); }

void CLiveSocket::OnPong(int64_t) {}

void CLiveSocket::SendText(const JSONValue& message) {
    if (!m_client) return;
    std::string text = SerializeJSON(message);
    m_client->Send(text.data(), text.size(), false, true);
}

void CLiveSocket::OnTextMessage(const char* text, size_t length) {
    JSONValue message = ParseJSON(text, length);
    if (!message.IsObject()) return;
    using Handler = void (*)(CLiveSocket*, const JSONValue&);
    static const std::map<std::string, Handler> commands = {
        {"get_auth", [](CLiveSocket* s, const JSONValue& m) { s->OnGetAuth(m); }},
        {"live_start", [](CLiveSocket* s, const JSONValue& m) { s->OnLiveStart(m); }},
        {"live_stop", [](CLiveSocket* s, const JSONValue&) { s->OnLiveStop(); }},
    };
    auto it = commands.find(message["cmd"].AsString());
    if (it == commands.end()) return;
    it->second(this, message);
    Notify();
}

void CLiveSocket::OnGetAuth(const JSONValue& request) {
    JSONValue copy = request;
    JSONValue login = MakeJSONObject();
    login["cmd"] = "login";
    login["identity"] = m_identity;
    login["token"] = LoginToken(copy["salt"].AsString(), m_token);
    SendText(login);
}

void CLiveSocket::OnLiveStart(const JSONValue& request) {
    if (!m_streaming) StopStream();
    CAudioOutput* audio = m_owner ? m_owner->GetAudioOutput() : nullptr;
    if (HasDecoder() || !audio) return;
    JSONValue copy = request;
    std::string format = copy["format"].AsString();
    if (format.empty()) format = "mp3";
    if (CLogger* log = Logger()) log->Log(LL_INFO) << "Start live stream " << format;
    auto decoder = std::make_unique<CStreamDecoder>();
    if (!decoder->Open(audio->GetFrequency(), format)) {
        if (CLogger* log = Logger())
            log->Log(LL_ERROR) << "Initialization of the live decoder failed, format: " << format;
        return;
    }
    // The mixer's thread, taking sound out, says when the decoder has room again.
    decoder->SetRoomHandler([this] { m_roomEvent.Schedule(); });
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_chunk.assign(static_cast<size_t>(decoder->ChunkBytes()), 0);
        m_leftover.clear();
        m_leftoverDone = 0;
        m_decoder = std::move(decoder);
        m_hasDecoder.store(true, std::memory_order_release);
    }
    m_streaming = true;
    m_received = 0;
    m_dropLogged = false;
    audio->Play(kChannel, this, 0, 1.0f);
}

void CLiveSocket::OnLiveStop() {
    if (CLogger* log = Logger()) log->Log(LL_INFO) << "Stop live stream";
    m_streaming = false;
    if (!HasDecoder()) {
        PauseInput(false);
        return;
    }
    // What has arrived plays out: held bytes go in first, as the mixer makes room for them, and
    // the websocket stays unread until then. The drain check removes the decoder once it is empty.
    m_stopPending = true;
    if (FeedHeld()) FinishStop();
}

void CLiveSocket::OnBinaryMessage(const char* data, size_t length) {
    if (!HasDecoder() || !m_streaming) return;
    m_received += length;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (!FeedHeld()) {
        // Behind what is already waiting: the order of the stream is kept.
        m_held.insert(m_held.end(), bytes, bytes + length);
        return;
    }
    size_t taken = FeedStream(bytes, length);
    if (taken < length) {
        m_held.assign(bytes + taken, bytes + length);
        m_heldDone = 0;
        // The websocket is not read until the decoder has taken what waits: the server's later
        // messages wait in the connection. The decoder's room handler says when to go on.
        PauseInput(true);
    }
}

bool CLiveSocket::FeedHeld() {
    auto feeding = [this] { return m_heldDone < m_held.size() && HasDecoder() && (m_streaming || m_stopPending); };
    if (feeding()) m_heldDone += FeedStream(m_held.data() + m_heldDone, m_held.size() - m_heldDone);
    if (feeding()) return false;
    m_held.clear();
    m_held.shrink_to_fit();
    m_heldDone = 0;
    return true;
}

size_t CLiveSocket::FeedStream(const uint8_t* data, size_t length) {
    // Only this thread creates or destroys the decoder, so it is fed without the lock.
    CStreamDecoder* decoder = m_decoder.get();
    const bool ready = m_received > static_cast<uint64_t>(CStreamDecoder::kInputBlockSize);
    size_t done = 0;
    bool decodedAgain = false;
    while (done < length) {
        // The sound ring has no room for what is decoded already: the bytes wait until the mixer
        // has taken enough (the decoder's room handler says when), so nothing decoded is dropped.
        if (decoder->IsWaitingForRoom()) {
            decoder->Decode();
            if (decoder->IsWaitingForRoom()) break;
        }
        size_t room = decoder->InputRoom();
        if (room == 0 && decoder->IsInputOpen()) {
            // Decoding read what it could and the input is still full: once more, then what
            // does not fit is dropped rather than the stream stalling with nothing to wake it.
            if (!decodedAgain) {
                decodedAgain = true;
                decoder->Decode();
                continue;
            }
            if (!m_dropLogged) {
                m_dropLogged = true;
                if (CLogger* log = Logger()) log->Log(LL_WARNING) << "Live stream data dropped: the buffers are full";
            }
            return length;
        }
        // A full ring before the input has opened (bytes that never open): the rest is offered
        // whole, refused, and the decoder gives up below.
        size_t n = room == 0 ? length - done : std::min(room, length - done);
        bool ok = decoder->Feed(data + done, n, ready);
        done += n;
        if (ok) continue;
        if (decoder->IsStopped() && !decoder->IsInputOpen()) {
            if (CLogger* log = Logger())
                log->Log(LL_ERROR) << "Initialization of the live decoder failed, format: " << decoder->GetFormatName();
            m_streaming = false;
            StopStream();
            return length;
        }
        if (decoder->IsInputOpen() && !m_dropLogged) {
            m_dropLogged = true;
            if (CLogger* log = Logger()) log->Log(LL_WARNING) << "Live stream data dropped: the buffers are full";
        }
    }
    return done;
}

void CLiveSocket::StopStream() {
    bool had;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        had = m_decoder != nullptr;
        m_decoder.reset();
        m_hasDecoder.store(false, std::memory_order_release);
        m_leftover.clear();
        m_leftover.shrink_to_fit();
        m_leftoverDone = 0;
    }
    m_streaming = false;
    m_stopPending = false;
    m_held.clear();
    m_held.shrink_to_fit();
    m_heldDone = 0;
    // No Read can call the room handler any more: the decoder is gone.
    m_roomEvent.Cancel();
    m_drainTimer.Cancel();
    PauseInput(false);
    CAudioOutput* audio = m_owner ? m_owner->GetAudioOutput() : nullptr;
    if (had && audio) audio->StopAfter(kChannel, this, 0);
}

long CLiveSocket::AddRef() { return ++m_refs; }

long CLiveSocket::Release() {
    long n = --m_refs;
    if (n == 0) delete this;
    return n;
}

bool CLiveSocket::IsFinished() { return !m_hasDecoder.load(std::memory_order_acquire); }

int32_t CLiveSocket::Read(uint8_t* buffer, int32_t len) {
    if (!buffer || len <= 0) return 0;
    std::lock_guard<std::mutex> lock(m_lock);
    size_t want = static_cast<size_t>(len), done = 0;
    size_t left = m_leftover.size() - m_leftoverDone;
    if (left) {
        size_t n = std::min(left, want);
        std::memcpy(buffer, m_leftover.data() + m_leftoverDone, n);
        m_leftoverDone += n;
        done += n;
    }
    while (done < want && m_decoder) {
        size_t room = want - done;
        if (room >= m_chunk.size()) {
            if (!m_decoder->NextChunk(buffer + done)) break;
            done += m_chunk.size();
            continue;
        }
        // The chunk's tail waits for the next call.
        if (!m_decoder->NextChunk(m_chunk.data())) break;
        std::memcpy(buffer + done, m_chunk.data(), room);
        m_leftover.assign(m_chunk.begin() + static_cast<long>(room), m_chunk.end());
        m_leftoverDone = 0;
        done += room;
    }
    return static_cast<int32_t>(done);
}
