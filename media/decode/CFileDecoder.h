#pragma once
// Decodes one media file (plain or scrambled) on a thread of its own into a PCM ring
// of 1.5 s in the mixer's format; the mixer pulls it through IPcmSource.
//
// Ownership: a decoder is held by std::shared_ptr (the block or preview that opened it, the
// tracker's record, the mixer's channel, the video window's layer). Whoever drops the last
// reference destroys it, and the destructor stops and joins its threads. The mixer and the
// render thread never drop one themselves: they hand what they are done with back to the main
// loop, so a decoder is always destroyed there.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock/IMediaClock.h"
#include "decode/IDecoderEvents.h"
#include "decode/IVideoSource.h"
#include "ffmpeg/CAvCodecContext.h"
#include "ffmpeg/CAvFrame.h"
#include "sound/IPcmSource.h"

struct AVFrame;
class CLogger;
class CResampler;
class CVideoDecoder;

// The sample formats Open knows, named here so that no user of the decoder needs FFmpeg's
// headers. The mixer reads interleaved samples: planar ones are refused.
enum class EPcmFormat { S16, S32, Float, S16Planar, FloatPlanar };
// The channel mask of plain stereo (front left and right, in FFmpeg's bits).
constexpr uint64_t kStereoChannelMask = 0x3;

class CFileDecoder final : public IPcmSource, public IVideoSource {
public:
    // The owner (may be null) must outlive the decoder.
    explicit CFileDecoder(IDecoderEvents* owner, IMediaClock* clock = nullptr);
    // Stops the decoding and video threads and joins them.
    ~CFileDecoder();
    CFileDecoder(const CFileDecoder&) = delete;
    CFileDecoder& operator=(const CFileDecoder&) = delete;

    // Starts decoding `path` (scrambled when key is not empty) for the given output
    // channel mask, packed sample format and rate, from startMs on. Only while idle.
    bool Open(uint64_t channelMask, EPcmFormat sampleFormat, int rate, int64_t startMs, const std::string& path,
              const std::string& key);
    bool AllocateRing();
    // Called on the decoder thread when its file is open (the owner knows about video by then),
    // when its ring first fills up, and when decoding has ended or failed: the main loop sleeps until such news. Set it
    // before Open; it must be cheap and must not call back into this decoder.
    void SetEventHandler(std::function<void()> handler) { m_eventHandler = std::move(handler); }
    // Decodes the file's video stream too (the video-mode process); call before Open.
    // Without it a video stream is only reported to the owner.
    void EnableVideo();

    // IPcmSource
    bool IsFinished() override;
    int32_t Read(uint8_t* buffer, int32_t len) override;
    void Stop() override;

    // IVideoSource: the embedded video decoder's frames.
    bool IsVideoStarted() override;
    bool IsVideoFinished() override;
    bool GetFrame(const uint8_t*& pixels, int& pitch, int& width, int& height, int& waitMs) override;
    CVideoDecoder* GetVideoDecoder() { return m_video.get(); }

    // Producer side of the ring: all or nothing; fails when len is not below the free space.
    bool WriteRing(const uint8_t* data, uint32_t len);
    uint32_t RingSize() const { return static_cast<uint32_t>(m_ring.size()); }
    uint32_t RingUsed() const;

    bool IsFailed() const { return m_failed.load(std::memory_order_acquire); }
    bool IsIdle() const { return m_idle.load(std::memory_order_acquire); }
    // Where in the file decoding began (ms).
    int64_t GetStartOffsetMs() const { return m_startMs; }
    // Stop() was called: whatever the ring still holds will not be played.
    bool IsStopRequested() const { return m_stop.load(std::memory_order_acquire); }
    const std::string& GetPath() const { return m_path; }
    // Unix seconds of the first read (0 until then), and the same on the server clock.
    int64_t GetPlayStartTime() const { return m_playStartTime.load(std::memory_order_acquire); }
    int64_t GetPlayStartServerTime() const { return m_playStartServerTime.load(std::memory_order_acquire); }
    int64_t GetPlayPositionMs() const { return m_playPositionMs.load(std::memory_order_relaxed); }
    int64_t BytesToMs(int64_t bytes) const;
    int64_t BufferedMs() const;

    // Caps every single allocation of the media library (once per process; every open does it,
    // and start-up does it before any stream is opened).
    static void LimitLibraryAllocations();
    // Duration of the file's first audio stream, 0 when unknown.
    static int64_t ProbeDurationMs(const std::string& path, const std::string& key, CLogger* logger);
    // Decoders that exist in this process (a count for the stop log and for tests; nobody
    // waits on it).
    static size_t LiveDecoderCount();

private:
    struct Input;

    void ThreadMain();
    bool OpenInput();
    void DecodeLoop();
    bool FlushPending();
    bool AppendFrame(AVFrame* frame);
    bool Fail(const std::string& text, bool journal);
    // Decoder thread: sleeps until the reader has freed room for the pending PCM, or a stop.
    void WaitForRoom();
    void WakeWriter();
    void CloseInput();
    void StopThread();
    void OpenVideo(int stream);
    CLogger* Logger() const;
    int FrameSize() const;

    IDecoderEvents* m_owner;
    IMediaClock* m_clock;
    std::string m_path;
    std::thread m_thread;
    std::atomic<uint32_t> m_readPos{0};
    std::atomic<uint32_t> m_writePos{0};
    std::atomic<int64_t> m_consumed{-1};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_idle{true};
    std::vector<uint8_t> m_ring;
    std::atomic<int64_t> m_playStartTime{0};
    std::atomic<int64_t> m_playStartServerTime{0};
    std::atomic<bool> m_failed{false};
    uint64_t m_outMask;
    EPcmFormat m_outFormat = EPcmFormat::S16;
    int m_outRate = 44100;
    int64_t m_startMs = 0;
    std::string m_key;
    std::unique_ptr<Input> m_input;
    std::unique_ptr<CResampler> m_resampler;
    CAvCodecContext m_codec;
    CAvFrame m_frame;
    int m_audioStream = -1;
    int m_videoStream = -1;
    // Where the picture's last packet lies in the file, when the container's index says (-1 otherwise).
    int64_t m_pictureLastPos = -1;
    std::vector<uint8_t> m_pending;
    size_t m_pendingDone = 0;
    std::atomic<int64_t> m_playPositionMs{0};
    std::function<void()> m_eventHandler;
    // The writer's wait for room: the bytes it needs (0 while not waiting), so the reader
    // wakes it once per burst rather than on every read.
    std::mutex m_roomLock;
    std::condition_variable m_roomChanged;
    std::atomic<uint32_t> m_roomWanted{0};
    bool m_ringFilled = false;  // decoder thread only
    // Made before Open and kept until deletion: the render thread and the audio callback use it.
    std::unique_ptr<CVideoDecoder> m_video;
    std::atomic<bool> m_inputOpened{false};
};
