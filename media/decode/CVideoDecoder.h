#pragma once
// Decodes the video stream of a media file on a thread of its own, beside the audio that
// the file decoder plays. The file decoder hands it the demuxed packets and, from every
// audio read, the play clock; the render thread takes the due frames in planar YUV 4:2:0.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ffmpeg/CAvCodecContext.h"
#include "ffmpeg/CAvPacket.h"

struct AVBufferRef;
struct AVStream;
struct SwsContext;
class CLogger;
class IMediaClock;

class CVideoDecoder {
public:
    // Decoded frames kept ready for display.
    static constexpr size_t kReadyLimit = 5;
    // A frame is shown when the audio clock has passed its time by this much. The clock counts
    // the sound handed to the device, which is heard only once the device has played what it
    // holds (about one buffer): the picture waits for its sound to be heard.
    static constexpr int64_t kDisplayOffsetMs = 100;
    // A frame this far behind its display time is never shown.
    static constexpr int64_t kLateMs = 100;
    // Beyond this many queued packets the oldest are dropped down to kPacketKeep.
    static constexpr size_t kPacketLimit = 180;
    static constexpr size_t kPacketKeep = 90;

    CVideoDecoder(CLogger* logger, IMediaClock* clock);
    CVideoDecoder(const CVideoDecoder&) = delete;
    CVideoDecoder& operator=(const CVideoDecoder&) = delete;
    virtual ~CVideoDecoder();

    // Opens the decoder for `stream` and starts the decoding thread. `originMs` is the
    // stream time that the audio clock calls 0.
    bool Open(const AVStream* stream, int64_t originMs);
    // Takes ownership of a demuxed packet of the stream.
    void PushPacket(CAvPacket packet);
    // The feeder, before PushPacket: while the queue is full and the decoding keeps pace with
    // the sound, waits until the thread takes a packet, so that a picture that outlasts its sound
    // is fed as it is shown rather than all at once and cut from the front. It does not wait
    // before the sound has started (no clock), once the oldest packet is due to be late (a
    // decoder that falls behind has its oldest packets dropped), or when the thread has ended.
    // False when the queue is full, the decoding keeps pace and `soundLow` says the sound needs
    // the feeder (it may have ended): the queue reaches far past the sound, so the packet is let
    // go rather than pushed.
    bool WaitForPacketRoom(const std::function<bool()>& soundLow);
    // No more packets will come: the codec is drained and the thread ends.
    void SetInputEnded();
    // Ends decoding at once; queued frames are no longer offered.
    void Stop();
    // The audio clock: `positionMs` is being played now and it runs on with the monotonic
    // clock; `limitMs` is the end of the audio handed over, beyond which no frame is shown.
    void SetClock(int64_t positionMs, int64_t limitMs);
    // The clock has reached `ms`, or there is no clock at all (no audio was ever read).
    bool IsClockPast(int64_t ms);
    // The duration of the latest frame (ms).
    int64_t FrameDurationMs() const { return m_frameDurationMs.load(std::memory_order_relaxed); }
    // Stops the thread and frees the codec, the frames and the queued packets.
    void Close();

    // The render side: when a frame is due, converts it and returns it (see IVideoSource).
    bool GetFrame(const uint8_t*& pixels, int& pitch, int& width, int& height, int& waitMs);
    bool IsOpen() const { return m_open.load(std::memory_order_acquire); }
    bool IsStarted() const { return m_started.load(std::memory_order_acquire); }
    // Nothing more to show: the thread has ended and every ready frame has gone.
    bool IsFinished();
    bool IsThreadRunning() const;
    size_t QueuedPackets();
    size_t ReadyFrames();
    // Frames decoded, and of them those that were too late to be shown.
    uint64_t DecodedFrames() const { return m_decoded.load(std::memory_order_relaxed); }
    uint64_t DroppedFrames() const { return m_dropped.load(std::memory_order_relaxed); }
    // Times the decoding thread has slept waiting for room in the ready queue.
    uint64_t RoomWaits() const { return m_roomWaits.load(std::memory_order_relaxed); }

private:
    struct Holder;
    struct HolderDeleter {
        void operator()(Holder* holder) const;
    };
    using HolderPtr = std::unique_ptr<Holder, HolderDeleter>;

    void ThreadMain();
    bool WaitForRoom();
    void ReceiveFrames();
    void Recycle(HolderPtr holder);
    HolderPtr TakeFreeHolder();
    bool ClockNow(int64_t& now);
    int64_t FrameTimeMs(int64_t pts) const;
    bool OpenHardware(const void* codec);
    void LogDecodeError(const char* text, int code);
    // FFmpeg's get_format callback, defined with FFmpeg's types beside the decoder's code.
    struct FormatHook;

    CLogger* m_logger;
    IMediaClock* m_clock;
    std::thread m_thread;
    std::atomic<bool> m_threadEnded{true};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_started{false};
    CAvCodecContext m_codec;
    AVBufferRef* m_device = nullptr;
    int m_hwFormat = -1;  // FFmpeg's number of the hardware pixel format; -1 (AV_PIX_FMT_NONE) without one
    int m_timeBaseNum = 1;
    int m_timeBaseDen = 1;
    int64_t m_originMs = 0;
    std::atomic<int64_t> m_frameDurationMs{40};
    int64_t m_nextTimeMs = 0;
    bool m_endOfStream = false;
    int m_errorsLogged = 0;

    // Packet and frame queues and the flags the thread waits on.
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<CAvPacket> m_packets;
    std::deque<HolderPtr> m_ready;
    std::vector<HolderPtr> m_free;
    bool m_inputEnded = false;
    bool m_flushSent = false;

    // The audio clock.
    std::mutex m_clockLock;
    bool m_hasClock = false;
    uint64_t m_clockStamp = 0;
    int64_t m_clockPosition = 0;
    int64_t m_clockLimit = 0;

    // Render side only.
    SwsContext* m_scaler = nullptr;
    std::vector<uint8_t> m_picture;

    std::atomic<uint64_t> m_decoded{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_roomWaits{0};
};
