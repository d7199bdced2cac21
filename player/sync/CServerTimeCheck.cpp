#include "sync/CServerTimeCheck.h"

#include <algorithm>
#include <utility>

#include "http/CHttpSession.h"
#include "http/IAsyncRequest.h"
#include "json/CJSONFields.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"
#include "sync/IServerTimeContext.h"
#include "time/Clock.h"
#include "util/StringUtils.h"

CServerTimeCheck::CServerTimeCheck(IServerTimeContext* instance, std::function<void()> onStartAnswered,
                                   std::function<void()> onAnswered)
    : m_instance(instance), m_onStartAnswered(std::move(onStartAnswered)), m_onAnswered(std::move(onAnswered)) {}

CServerTimeCheck::~CServerTimeCheck() { Release(); }

CLogger* CServerTimeCheck::GetLogger() const { return m_instance ? m_instance->GetLogger() : nullptr; }

void CServerTimeCheck::Release() {
    if (m_request) {
        m_request->Release();
        m_request = nullptr;
    }
}

bool CServerTimeCheck::IsRunning() const { return m_request && m_request->IsRunning(); }

void CServerTimeCheck::Start() {
    if (m_request && !m_request->IsRunning()) Release();
    if (!m_request) m_lastRequest = 0;
    m_startPending = true;
}

void CServerTimeCheck::AnswerStart() {
    if (!m_startPending) return;
    m_startPending = false;
    if (m_onStartAnswered) m_onStartAnswered();
}

int64_t CServerTimeCheck::Interval() const {
    return (m_instance->GetTimezone().empty() || m_timeChanged) ? kRetryIntervalMs : kIntervalMs;
}

void CServerTimeCheck::OnClockChanged(int64_t now) {
    if (CLogger* log = GetLogger()) log->Log(LL_INFO) << "Time change detected";
    m_timeChanged = true;
    if (!IsRunning()) {
        Release();
        Send(now);
    }
}

void CServerTimeCheck::Tick(int64_t now) {
    if (m_request) {
        if (!m_request->IsRunning()) Finish(now);
        return;
    }
    if (m_lastRequest != 0 && now - m_lastRequest <= Interval()) return;
    Send(now);
}

int64_t CServerTimeCheck::DueIn(int64_t now) const {
    if (m_request) return -1;
    return m_lastRequest == 0 ? 0 : std::max<int64_t>(m_lastRequest + Interval() + 1 - now, 0);
}

void CServerTimeCheck::RequestNow(int64_t now) {
    if (IsRunning()) return;
    Release();
    Send(now);
}

void CServerTimeCheck::Send(int64_t now) {
    m_lastRequest = now;
    // The first one holds back the rest, so it is given up soon; later ones may take their time.
    if (m_instance->GetSession().CreateRequestRef(&m_request)) {
        m_request->SetTimeout(m_startPending ? kStartTimeoutMs : kRequestTimeoutMs);
        m_request->SetUserCallback(&CServerTimeCheck::OnReply, this);
        if (m_request->SetOutputString() && m_request->Get("gettime")) return;
        Release();
    }
    // Nothing could be sent: what waits for the start goes on with the clock as it stands.
    AnswerStart();
}

void CServerTimeCheck::Finish(int64_t now) {
    if (m_request->HasError() || m_request->GetHttpCode() != 200) {
        if (CLogger* log = GetLogger()) log->Log(LL_ERROR) << "gettime: " << m_request->GetErrorText();
    } else {
        int64_t roundTrip = now - m_lastRequest;
        std::string reply = m_request->GetBody();
        HandleReply(roundTrip, reply);
        if (CLogger* log = GetLogger()) log->Log(LL_INFO) << "Check time: " << LogExcerpt(reply) << " " << roundTrip;
    }
    Release();
    m_lastRequest = now;
    // Answered or failed, the clock is as good as it gets for now.
    AnswerStart();
}

void CServerTimeCheck::OnReply(IAsyncRequest* request, void* userData) {
    // The answer is taken as soon as it is in: what waits for the start goes on at once, and
    // the next request is timed from here.
    auto* self = static_cast<CServerTimeCheck*>(userData);
    if (self->m_request != request) return;
    self->Finish(MonotonicMs());
    if (self->m_onAnswered) self->m_onAnswered();
}

void CServerTimeCheck::HandleReply(int64_t roundTrip, const std::string& text) {
    if (roundTrip < 0 || roundTrip > kMaxRoundTripMs) return;
    JSONValue reply;
    const CJSONFields fields(reply);
    int64_t unixTime = 0, offset = 0;
    std::string timezone;
    // Every field read must be there with its type: a reply missing one changes nothing.
    // "offset" and "timezone" may be absent or null (the clock keeps its zone then).
    const bool wrong = !ParseJSONChecked(text, reply, nullptr, GetLogger()) || !fields.IsObject() ||
                       !fields.GetInt64("unix_time", unixTime) || (unixTime != 0 && !IsPlausibleServerTime(unixTime)) ||
                       (fields.Has("offset") && !fields.GetInt64("offset", offset)) ||
                       (fields.Has("offset") && (offset < -86400 || offset > 86400)) ||
                       (fields.Has("timezone") && !fields.GetText("timezone", timezone));
    if (wrong) {
        if (CLogger* log = GetLogger()) log->Log(LL_ERROR) << "Wrong gettime response: " << LogExcerpt(text);
        return;
    }
    m_timeChanged = false;
    m_instance->SetServerTimeConfirmed();
    int64_t before = GetServerTimeOffsetMs();
    if (unixTime != 0 && ApplyServerTime(roundTrip, unixTime * 1000)) {
        int64_t after = GetServerTimeOffsetMs();
        if (CLogger* log = GetLogger())
            log->Log(LL_INFO) << "Update time correction, old: " << before << ", new: " << after
                              << ", diff: " << (after - before);
        m_instance->SaveTimeCorrection(after);
    }
    // Taken with every answer that carries a time, also when the clock needs no correction
    // (without the zone the time would be asked for every 10 s). A time of 0 is no answer
    // about the clock, so its zone fields are not taken either.
    if (unixTime == 0) return;
    if (fields.Has("offset")) m_instance->SetTimeOffset(offset);
    if (fields.Has("timezone")) m_instance->SetTimezone(timezone);
}
