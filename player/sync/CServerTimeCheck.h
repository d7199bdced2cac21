#pragma once
// Keeps a player instance's clock in step with the content server: asks "gettime" every five
// minutes (every ten seconds while the time zone is unknown or after a jump of the system
// clock), corrects the clock by the answer and keeps the zone's offset and name in the
// instance. The first answer after a start (or its failure) is announced, so that what needs
// the server's "now" can go on. Service thread only.
#include <cstdint>
#include <functional>
#include <string>

class CLogger;
class IAsyncRequest;
class IServerTimeContext;

class CServerTimeCheck {
public:
    static constexpr int64_t kRequestTimeoutMs = 120000;
    static constexpr int64_t kStartTimeoutMs = 2000;  // the first "gettime" after a start
    static constexpr int64_t kIntervalMs = 300000;
    static constexpr int64_t kRetryIntervalMs = 10000;  // no time zone yet, or after a clock jump
    static constexpr int64_t kMaxRoundTripMs = 1000;

    // `onStartAnswered` runs once the start's request is answered or has failed; `onAnswered`
    // after every request's answer (or failure) has been taken, from the request's completion.
    CServerTimeCheck(IServerTimeContext* instance, std::function<void()> onStartAnswered,
                     std::function<void()> onAnswered = {});
    ~CServerTimeCheck();
    CServerTimeCheck(const CServerTimeCheck&) = delete;
    CServerTimeCheck& operator=(const CServerTimeCheck&) = delete;

    // A new start: the next request is the start's, sent at the next step. A request still
    // running answers for it; one cancelled by a pause is done with.
    void Start();
    // The start's answer is no longer waited for.
    void CancelStart() { m_startPending = false; }
    // Started, and the start's answer is not in yet.
    bool IsStartPending() const { return m_startPending; }
    bool IsRunning() const;
    bool IsTimeChangeFlagSet() const { return m_timeChanged; }

    // Sends the request when it is due; takes the answer of one whose completion was not
    // reported (cancelled requests report none).
    void Tick(int64_t now);
    // Milliseconds from `now` until the next request is due; -1 while one runs (its completion
    // reports its answer).
    int64_t DueIn(int64_t now) const;
    // Asks now, unless a request is under way.
    void RequestNow(int64_t now);
    // The system clock was set (the kernel told the loop so, and the server-corrected clock has
    // already been kept where it was): the time is asked now, and every 10 s until answered,
    // which confirms the clock or corrects it.
    void OnClockChanged(int64_t now);
    // A "gettime" reply that is not what is expected is logged and changes nothing.
    void HandleReply(int64_t roundTrip, const std::string& text);

private:
    int64_t Interval() const;
    void Send(int64_t now);
    // Takes the finished request's reply (or failure) and releases it.
    void Finish(int64_t now);
    void Release();
    void AnswerStart();
    static void OnReply(IAsyncRequest* request, void* userData);
    CLogger* GetLogger() const;

    IServerTimeContext* m_instance;
    std::function<void()> m_onStartAnswered;
    std::function<void()> m_onAnswered;
    IAsyncRequest* m_request = nullptr;
    int64_t m_lastRequest = 0;
    bool m_timeChanged = false;
    bool m_startPending = false;
};
