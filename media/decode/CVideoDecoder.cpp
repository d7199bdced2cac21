/*
 * Decodes a video stream on a thread of its own and hands out pictures timed against the audio
 * clock. The feeder calls WaitForPacketRoom and PushPacket, and SetInputEnded once all packets are
 * in. ThreadMain feeds the packets to the codec, and ReceiveFrames moves each decoded frame into a
 * Holder on the ready queue. GetFrame drops the frames that are late, converts the one that is due
 * to YUV420P, and returns its Holder to the free list for reuse. SetClock, called from the audio
 * callback, stamps the audio position, and ClockNow runs that position forward by monotonic time;
 * m_lock guards the queues and the end flags, m_clockLock guards the clock, and m_wake wakes every
 * side.
 */
#include "decode/CVideoDecoder.h"

#include "clock/CMediaTime.h"
#include "clock/IMediaClock.h"
#include "ffmpeg/CAvFrame.h"
#include "log/CLogger.h"
#include "platform/system/PlatformVideo.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <system_error>

namespace {
// While no audio has been read yet there is no deadline to wait for; look again after this.
const int64_t kNoClockWaitMs = 50;
// Corrupt input can fail every packet: the first few failures are logged.
const int kMaxLoggedErrors = 5;
// The longest the decoding thread sleeps at once: a frame time from the file may lie years
// ahead, and the thread looks at the clock again after this.
const int64_t kMaxWaitMs = 500;
// A frame shows for at least 1 ms and at most this long, whatever the file says.
const int64_t kMaxFrameDurationMs = 10000;
}  // namespace

// One decoded frame: the codec's frame, a memory copy of a hardware frame, its display time on
// the audio clock (presentation time plus the display offset) and its duration.
struct CVideoDecoder::Holder {
    CAvFrame frame;
    // Written only when a hardware frame is copied to memory; after an Unref its format is back to
    // none, so Picture falls back to the codec's frame.
    CAvFrame software;
    int64_t timeMs = 0;
    int64_t durationMs = 0;
    // The frame to convert: the memory copy for a hardware frame.
    AVFrame* Picture() const { return software && software->format != AV_PIX_FMT_NONE ? software.Get() : frame.Get(); }
};

// Defined here, where Holder is a complete type, so that the owning pointers declared in the
// header can delete it.
void CVideoDecoder::HolderDeleter::operator()(Holder* holder) const { delete holder; }

CVideoDecoder::CVideoDecoder(CLogger* logger, IMediaClock* clock) : m_logger(logger), m_clock(clock) {}

CVideoDecoder::~CVideoDecoder() { Close(); }

static_assert(AV_PIX_FMT_NONE == -1, "the header's hardware format starts as none");

struct CVideoDecoder::FormatHook {
    static AVPixelFormat Get(AVCodecContext* context, const AVPixelFormat* formats);
};

// FFmpeg's get_format callback. It prefers the device format chosen by OpenHardware, then the
// first format that is not a hardware one. When the list holds only hardware formats it returns
// none, and FFmpeg then fails that decode.
AVPixelFormat CVideoDecoder::FormatHook::Get(AVCodecContext* context, const AVPixelFormat* formats) {
    // opaque is set to the decoder by OpenHardware, so this is null only when no device was
    // attached.
    auto* self = static_cast<CVideoDecoder*>(context->opaque);
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
        if (self && *f == self->m_hwFormat) return *f;
    // The device cannot take this stream: decode in software rather than not at all.
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*f);
        if (d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *f;
    }
    return AV_PIX_FMT_NONE;
}

// Runs from the callback given to the codec's open. It tries the platform's device names in order
// and takes the first whose type the codec supports through a device context. Open ignores the
// result: without a device, the codec decodes in software.
bool CVideoDecoder::OpenHardware(const void* codecPointer) {
    const auto* codec = static_cast<const AVCodec*>(codecPointer);
    for (const std::string& name : VideoDeviceNames()) {
        AVHWDeviceType type = av_hwdevice_find_type_by_name(name.c_str());
        if (type == AV_HWDEVICE_TYPE_NONE) continue;
        AVPixelFormat format = AV_PIX_FMT_NONE;
        for (int i = 0;; ++i) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
            if (!config) break;
            if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->device_type == type) {
                format = config->pix_fmt;
                break;
            }
        }
        if (format == AV_PIX_FMT_NONE) continue;
        // A machine without the device stays without it: one try (and one error line) per process.
        static std::mutex failedLock;
        static std::set<std::string> failed;
        {
            std::lock_guard<std::mutex> lock(failedLock);
            if (failed.count(name)) continue;
        }
        if (av_hwdevice_ctx_create(&m_device, type, nullptr, nullptr, 0) < 0) {
            if (m_logger) m_logger->Log(LL_ERROR) << "Failed to create " << name << " HW device.";
            // Cleared, so that Close's unref and the next name start from an empty device.
            m_device = nullptr;
            std::lock_guard<std::mutex> lock(failedLock);
            failed.insert(name);
            continue;
        }
        m_hwFormat = format;
        m_codec->opaque = this;
        m_codec->get_format = &FormatHook::Get;
        // The codec holds a reference of its own; m_device keeps another one, which Close
        // releases.
        m_codec->hw_device_ctx = av_buffer_ref(m_device);
        return true;
    }
    return false;
}

// Any earlier decoder is closed first, so Open also restarts one. The thread starts last, once
// every field it reads is set.
bool CVideoDecoder::Open(const AVStream* stream, int64_t originMs) {
    Close();
    const auto opened = m_codec.Open(stream->codecpar, stream->codecpar->codec_id,
                                     [this](AVCodecContext*, const AVCodec* codec) { OpenHardware(codec); });
    switch (opened) {
        case CAvCodecContext::EOpen::Opened:
            break;
        case CAvCodecContext::EOpen::NoDecoder:
            if (m_logger) m_logger->Log(LL_ERROR) << "Unsupported video codec";
            return false;
        case CAvCodecContext::EOpen::NoContext:
            if (m_logger) m_logger->Log(LL_ERROR) << "Failed to allocate the video codec context.";
            return false;
        case CAvCodecContext::EOpen::BadParameters:
            if (m_logger) m_logger->Log(LL_ERROR) << "Failed to copy video codec parameters to decoder context.";
            return false;
        case CAvCodecContext::EOpen::OpenFailed:
            if (m_logger) m_logger->Log(LL_ERROR) << "Can't open video codec" << m_codec.Decoder()->name;
            Close();
            return false;
    }
    m_timeBaseNum = stream->time_base.num;
    // A zero or negative denominator would make every time conversion divide by zero.
    m_timeBaseDen = stream->time_base.den > 0 ? stream->time_base.den : 1;
    m_originMs = originMs;
    // The frame rate gives the duration of frames whose packets carry none. For 30000/1001,
    // TicksToMs(1001, 1, 30000) gives about 33 ms; it is clamped to 1..10000 ms, and 40 ms is used
    // when the stream gives no rate.
    AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    m_frameDurationMs = rate.num > 0 && rate.den > 0
                            ? CMediaTime::Clamp(CMediaTime::TicksToMs(rate.den, 1, rate.num), 1, kMaxFrameDurationMs)
                            : 40;
    // A frame without any timestamp is placed right after the one before it; the first such frame
    // starts at the display offset.
    m_nextTimeMs = kDisplayOffsetMs;
    m_endOfStream = false;
    m_errorsLogged = 0;
    {
        // The thread's wait predicate reads these under m_lock.
        std::lock_guard<std::mutex> lock(m_lock);
        m_inputEnded = false;
        m_flushSent = false;
    }
    // Cleared before the thread starts, so that the stop left by Close does not end it at once.
    m_stop.store(false, std::memory_order_release);
    m_started.store(false, std::memory_order_release);
    m_threadEnded.store(false, std::memory_order_release);
    try {
        m_thread = std::thread(&CVideoDecoder::ThreadMain, this);
    } catch (const std::system_error&) {
        if (m_logger) m_logger->Log(LL_ERROR) << "Can't create video decoder thread.";
        // Marked as ended, so that IsThreadRunning and WaitForPacketRoom never wait for a thread
        // that did not run.
        m_threadEnded.store(true, std::memory_order_release);
        Close();
        return false;
    }
    // Set only once the thread runs; GetFrame and IsFinished treat a decoder that is not open as
    // having nothing.
    m_open.store(true, std::memory_order_release);
    return true;
}

// The thread is joined before the codec and the device are released, because it uses both.
// Clearing the queues deletes every Holder together with its frames.
void CVideoDecoder::Close() {
    Stop();
    if (m_thread.joinable()) m_thread.join();
    m_open.store(false, std::memory_order_release);
    m_codec.Reset();
    av_buffer_unref(&m_device);
    m_hwFormat = AV_PIX_FMT_NONE;
    sws_freeContext(m_scaler);
    m_scaler = nullptr;
    std::lock_guard<std::mutex> lock(m_lock);
    m_packets.clear();
    m_ready.clear();
    m_free.clear();
}

void CVideoDecoder::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Stored under m_lock so that a waiter cannot test its predicate, miss the flag and then
        // sleep through the notify.
        m_stop.store(true, std::memory_order_release);
    }
    m_wake.notify_all();
}

// An empty packet is ignored. Past kPacketLimit, the oldest packets are dropped until kPacketKeep
// remain; the warning is logged outside the lock.
void CVideoDecoder::PushPacket(CAvPacket packet) {
    if (!packet) return;
    bool overflow = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_packets.push_back(std::move(packet));
        if (m_packets.size() > kPacketLimit) {
            overflow = true;
            while (m_packets.size() > kPacketKeep) m_packets.pop_front();
        }
    }
    if (overflow && m_logger) m_logger->Log(LL_WARNING) << "Video stream overflow.";
    m_wake.notify_all();
}

// Holds back the feeder while kPacketLimit packets are queued. It returns false when the sound
// runs low and the oldest packet is not yet late, so the feeder can go back to the audio. It
// returns true on stop, when the thread has ended, when there is no clock yet, or once the oldest
// packet is late.
bool CVideoDecoder::WaitForPacketRoom(const std::function<bool()>& soundLow) {
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop.load(std::memory_order_acquire) && !m_threadEnded.load(std::memory_order_acquire) &&
           m_packets.size() >= kPacketLimit) {
        const AVPacket* oldest = m_packets.front().Get();
        const int64_t ticks = oldest->dts != AV_NOPTS_VALUE ? oldest->dts : oldest->pts;
        // A packet without either timestamp gets kMaxMs and never counts as late.
        const int64_t lateAt =
            ticks != AV_NOPTS_VALUE ? FrameTimeMs(ticks) + kDisplayOffsetMs + kLateMs : CMediaTime::kMaxMs;
        // The clock and the sound are not read under the queue's lock.
        lock.unlock();
        int64_t now = 0;
        const bool clock = ClockNow(now);
        if (clock && now < lateAt && soundLow()) return false;
        lock.lock();
        // Without a clock nobody knows when a packet goes late, so the feeder is let through and
        // PushPacket trims the queue.
        if (!clock || now >= lateAt) break;
        // Woken as the thread takes a packet and as the sound is read; the oldest packet
        // going late comes by the clock alone.
        m_wake.wait_for(lock, std::chrono::milliseconds(std::min(lateAt - now, kMaxWaitMs)));
    }
    return true;
}

void CVideoDecoder::SetInputEnded() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_inputEnded = true;
    }
    m_wake.notify_all();
}

// The limit is never below the position, so GetFrame's check that the audio has reached a picture
// compares against at least the played position.
void CVideoDecoder::SetClock(int64_t positionMs, int64_t limitMs) {
    // Called from the audio callback: a short lock and no waiting.
    {
        std::lock_guard<std::mutex> lock(m_clockLock);
        m_clockStamp = m_clock->MonotonicMs();
        m_clockPosition = positionMs;
        m_clockLimit = std::max(positionMs, limitMs);
        m_hasClock = true;
    }
    m_wake.notify_all();
}

// The result is the last audio position plus the monotonic time since it was stamped. With
// position 5000 stamped at 100000, a read at 100040 gives 5040. Elapsed time is capped at kMaxMs,
// and a monotonic reading behind the stamp counts as 0.
bool CVideoDecoder::ClockNow(int64_t& now) {
    std::lock_guard<std::mutex> lock(m_clockLock);
    if (!m_hasClock) return false;
    uint64_t monotonic = m_clock->MonotonicMs();
    int64_t elapsed = monotonic > m_clockStamp
                          ? static_cast<int64_t>(std::min<uint64_t>(monotonic - m_clockStamp, CMediaTime::kMaxMs))
                          : 0;
    // The clock runs on after the last audio read: when the sound has ended (or stalls) the
    // frames behind it go late and are dropped instead of waiting for sound that never comes.
    now = m_clockPosition + elapsed;
    return true;
}

// Stream ticks in milliseconds, relative to the origin given to Open. With time base 1/90000, pts
// 180000 is 2000 ms, or 1500 ms for origin 500.
int64_t CVideoDecoder::FrameTimeMs(int64_t pts) const {
    return CMediaTime::Difference(CMediaTime::TicksToMs(pts, m_timeBaseNum, m_timeBaseDen), m_originMs);
}

bool CVideoDecoder::IsClockPast(int64_t ms) {
    int64_t now = 0;
    // Having no clock counts as past.
    return !ClockNow(now) || now >= ms;
}

size_t CVideoDecoder::QueuedPackets() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_packets.size();
}

size_t CVideoDecoder::ReadyFrames() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ready.size();
}

bool CVideoDecoder::IsThreadRunning() const {
    return m_thread.joinable() && !m_threadEnded.load(std::memory_order_acquire);
}

// Closed or stopped counts as finished. Otherwise the decoder is finished only once the thread has
// ended and every ready frame has been taken.
bool CVideoDecoder::IsFinished() {
    if (!m_open.load(std::memory_order_acquire)) return true;
    if (m_stop.load(std::memory_order_acquire)) return true;
    if (!m_threadEnded.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ready.empty();
}

CVideoDecoder::HolderPtr CVideoDecoder::TakeFreeHolder() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_free.empty()) {
            HolderPtr h = std::move(m_free.back());
            m_free.pop_back();
            return h;
        }
    }
    // A new Holder is built outside the lock; if either frame cannot be allocated, the null result
    // ends ReceiveFrames.
    HolderPtr h(new Holder);
    if (!h->frame.Allocate() || !h->software.Allocate()) return nullptr;
    return h;
}

void CVideoDecoder::Recycle(HolderPtr holder) {
    if (!holder) return;
    // The buffers are released before taking the lock, which is then held only for the push.
    holder->frame.Unref();
    holder->software.Unref();
    std::lock_guard<std::mutex> lock(m_lock);
    m_free.push_back(std::move(holder));
}

// While the ready queue is full, it drops the front frame once that frame is late, or else sleeps
// until the frame goes late, or for 50 ms without a clock. GetFrame and Stop wake it earlier. It
// returns false only when stopped.
bool CVideoDecoder::WaitForRoom() {
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop.load(std::memory_order_acquire) && m_ready.size() >= kReadyLimit) {
        lock.unlock();
        int64_t now = 0;
        bool hasClock = ClockNow(now);
        lock.lock();
        // The queue or the stop flag may have changed while the lock was released for the clock.
        if (m_stop.load(std::memory_order_acquire) || m_ready.size() < kReadyLimit) break;
        int64_t waitMs = kNoClockWaitMs;
        if (hasClock) {
            int64_t lateAt = m_ready.front()->timeMs + kLateMs;
            if (now >= lateAt) {
                // Nobody took it in time: it would only be shown behind the sound.
                HolderPtr old = std::move(m_ready.front());
                m_ready.pop_front();
                old->frame.Unref();
                old->software.Unref();
                m_free.push_back(std::move(old));
                m_dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            waitMs = std::min(lateAt - now, kMaxWaitMs);
        }
        m_roomWaits.fetch_add(1, std::memory_order_relaxed);
        m_wake.wait_for(lock, std::chrono::milliseconds(waitMs));
    }
    return !m_stop.load(std::memory_order_acquire);
}

void CVideoDecoder::LogDecodeError(const char* text, int code) {
    // The counter runs up to kMaxLoggedErrors + 1: with 5, errors 0 to 4 are logged with their
    // code, the sixth logs the notice, and later ones return here.
    if (!m_logger || m_errorsLogged > kMaxLoggedErrors) return;
    if (m_errorsLogged++ < kMaxLoggedErrors)
        m_logger->Log(LL_ERROR) << text << " error " << code;
    else
        m_logger->Log(LL_ERROR) << "Further video decoding errors of this file are not logged.";
}

// Takes frames from the codec until it wants more input (EAGAIN), reaches its end, or fails. It
// waits for room in the ready queue before each take, so decoding pauses while the consumer lags.
void CVideoDecoder::ReceiveFrames() {
    while (!m_stop.load(std::memory_order_acquire)) {
        if (!WaitForRoom()) return;
        HolderPtr h = TakeFreeHolder();
        if (!h) return;
        int rc = avcodec_receive_frame(m_codec.Get(), h->frame.Get());
        if (rc == AVERROR(EAGAIN)) {
            Recycle(std::move(h));
            return;
        }
        if (rc == AVERROR_EOF) {
            m_endOfStream = true;
            Recycle(std::move(h));
            return;
        }
        if (rc < 0) {
            if (m_logger) m_logger->Log(LL_ERROR) << "Video avcodec_receive_frame failed.";
            m_endOfStream = true;
            Recycle(std::move(h));
            return;
        }
        m_decoded.fetch_add(1, std::memory_order_relaxed);
        // The codec hides damage as well as it can; the picture is still shown.
        if (h->frame->decode_error_flags || (h->frame->flags & AV_FRAME_FLAG_CORRUPT))
            LogDecodeError("Corrupt video frame,", h->frame->decode_error_flags);
        // Streams without presentation times still carry the codec's best guess.
        int64_t pts = h->frame->pts != AV_NOPTS_VALUE ? h->frame->pts : h->frame->best_effort_timestamp;
        // A frame without a time follows on from the one before it. After a frame at 1000 ms
        // lasting 40 ms, it gets 1040.
        h->timeMs = pts != AV_NOPTS_VALUE ? FrameTimeMs(pts) + kDisplayOffsetMs : m_nextTimeMs;
        h->durationMs = m_frameDurationMs;
        // Capped, so that a frame time near the limit cannot overflow the sum.
        m_nextTimeMs = std::min(h->timeMs + h->durationMs, CMediaTime::kMaxMs);
        int64_t now = 0;
        // A frame that is already late is dropped before its costly copy from the device.
        if (ClockNow(now) && now >= h->timeMs + kLateMs) {
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            Recycle(std::move(h));
            continue;
        }
        // Only frames in the device's format are copied; frames decoded in software skip the
        // transfer.
        if (m_hwFormat != AV_PIX_FMT_NONE && h->frame->format == m_hwFormat &&
            av_hwframe_transfer_data(h->software.Get(), h->frame.Get(), 0) < 0) {
            LogDecodeError("Video frame transfer from the device failed,", -1);
            Recycle(std::move(h));
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_ready.push_back(std::move(h));
        }
    }
}

void CVideoDecoder::ThreadMain() {
    // Each pass waits for ready room, then for a packet or the end of input, and sends one packet.
    // The end of input is acted on once, through m_flushSent.
    while (!m_stop.load(std::memory_order_acquire) && !m_endOfStream) {
        if (!WaitForRoom()) break;
        CAvPacket packet;
        bool flush = false;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_wake.wait(lock, [this] {
                return m_stop.load(std::memory_order_acquire) || !m_packets.empty() || (m_inputEnded && !m_flushSent);
            });
            if (m_stop.load(std::memory_order_acquire)) break;
            if (!m_packets.empty()) {
                packet = std::move(m_packets.front());
                m_packets.pop_front();
                // The feeder may wait for this room.
                m_wake.notify_all();
            } else {
                flush = true;
                m_flushSent = true;
            }
        }
        if (flush) {
            // Everything is in: drain the frames the codec still holds.
            avcodec_send_packet(m_codec.Get(), nullptr);
            ReceiveFrames();
            m_endOfStream = true;
            break;
        }
        // A packet's own duration replaces the rate-based guess for the frames received after it.
        if (packet->duration > 0)
            m_frameDurationMs = CMediaTime::Clamp(CMediaTime::TicksToMs(packet->duration, m_timeBaseNum, m_timeBaseDen),
                                                  1, kMaxFrameDurationMs);
        int rc = avcodec_send_packet(m_codec.Get(), packet.Get());
        // EAGAIN means the codec's output is full: the frames are taken out, and the packet is
        // sent one more time. A second EAGAIN is not logged.
        if (rc == AVERROR(EAGAIN)) {
            ReceiveFrames();
            rc = avcodec_send_packet(m_codec.Get(), packet.Get());
        }
        // Releases the packet's data before ReceiveFrames, which may wait a long time for room.
        packet.Reset();
        if (rc < 0 && rc != AVERROR(EAGAIN)) LogDecodeError("Video packet decoding failed,", rc);
        ReceiveFrames();
    }
    // The feeder waiting in WaitForPacketRoom and the checks in IsFinished are woken to see the
    // end.
    m_threadEnded.store(true, std::memory_order_release);
    m_wake.notify_all();
}

// Returns the due picture as YUV420P in m_picture, which stays valid until the next call. It
// returns false when there is no clock, no frame, no frame due yet (with waitMs set to the time
// until the next one, at most 1000), or a frame with no audio to go with.
bool CVideoDecoder::GetFrame(const uint8_t*& pixels, int& pitch, int& width, int& height, int& waitMs) {
    int64_t now = 0;
    if (!m_open.load(std::memory_order_acquire) || !ClockNow(now)) return false;
    int64_t audioEnd = 0;
    {
        std::lock_guard<std::mutex> lock(m_clockLock);
        audioEnd = m_clockLimit;
    }
    HolderPtr h;
    int64_t nextMs = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stop.load(std::memory_order_acquire)) return false;
        auto recycleFront = [this] {
            HolderPtr old = std::move(m_ready.front());
            m_ready.pop_front();
            old->frame.Unref();
            old->software.Unref();
            m_free.push_back(std::move(old));
            m_dropped.fetch_add(1, std::memory_order_relaxed);
        };
        // Frames behind the sound are never shown; of several due frames the newest is.
        while (!m_ready.empty() && now >= m_ready.front()->timeMs + kLateMs) recycleFront();
        while (m_ready.size() >= 2 && m_ready[1]->timeMs <= now) recycleFront();
        if (m_ready.empty()) {
            m_wake.notify_all();
            return false;
        }
        if (m_ready.front()->timeMs > now) {
            waitMs = static_cast<int>(std::min<int64_t>(m_ready.front()->timeMs - now, 1000));
            return false;
        }
        // With audio handed over up to 2000 and a 40 ms frame due at 2100, 2040 < 2100 drops the
        // frame.
        if (audioEnd + m_ready.front()->durationMs < m_ready.front()->timeMs) {
            // Due by the running clock, but the audio has not been handed over that far: the
            // sound has stalled or ended, and this picture has nothing to go with.
            recycleFront();
            m_wake.notify_all();
            return false;
        }
        h = std::move(m_ready.front());
        m_ready.pop_front();
        // The next deadline is the following frame, or this frame's end when the queue is empty.
        nextMs = m_ready.empty() ? h->timeMs + h->durationMs : m_ready.front()->timeMs;
    }
    m_wake.notify_all();

    const AVFrame* src = h->Picture();
    bool ok = false;
    if (src->width > 0 && src->height > 0) {
        // The cached context is reused while size and format stay the same; conversion keeps the
        // size and changes only the pixel format.
        m_scaler =
            sws_getCachedContext(m_scaler, src->width, src->height, static_cast<AVPixelFormat>(src->format), src->width,
                                 src->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, src->width, src->height, 1);
        if (m_scaler && size > 0) {
            // The buffer only grows, so pointers from an earlier call stay valid unless a larger
            // picture comes.
            if (m_picture.size() < static_cast<size_t>(size)) m_picture.resize(static_cast<size_t>(size));
            uint8_t* planes[4] = {};
            int lines[4] = {};
            av_image_fill_arrays(planes, lines, m_picture.data(), AV_PIX_FMT_YUV420P, src->width, src->height, 1);
            ok = sws_scale(m_scaler, src->data, src->linesize, 0, src->height, planes, lines) > 0;
            pixels = m_picture.data();
            pitch = lines[0];
            width = src->width;
            height = src->height;
        }
    }
    Recycle(std::move(h));
    if (!ok) return false;
    // With the next frame at 1040 and now at 1000, the caller looks again in 40 ms; the wait stays
    // within 0..1000.
    waitMs = static_cast<int>(std::clamp<int64_t>(nextMs - now, 0, 1000));
    m_started.store(true, std::memory_order_release);
    return true;
}
