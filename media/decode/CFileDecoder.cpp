#include "decode/CFileDecoder.h"

#include "clock/CMediaTime.h"
#include "crypto/CFileEncryptor.h"
#include "decode/CVideoDecoder.h"
#include "ffmpeg/CAvFormatInput.h"
#include "ffmpeg/CAvPacket.h"
#include "ffmpeg/CResampler.h"
#include "log/CLogger.h"
#include "platform/system/PlatformTime.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>

static_assert(kStereoChannelMask == AV_CH_LAYOUT_STEREO, "the header names FFmpeg's stereo mask");

namespace {
AVSampleFormat ToAVFormat(EPcmFormat format) {
    switch (format) {
        case EPcmFormat::S16:
            return AV_SAMPLE_FMT_S16;
        case EPcmFormat::S32:
            return AV_SAMPLE_FMT_S32;
        case EPcmFormat::Float:
            return AV_SAMPLE_FMT_FLT;
        case EPcmFormat::S16Planar:
            return AV_SAMPLE_FMT_S16P;
        case EPcmFormat::FloatPlanar:
            return AV_SAMPLE_FMT_FLTP;
    }
    return AV_SAMPLE_FMT_NONE;
}

const int kAvioBufferSize = 16384;
// The containers the service plays: the audio formats, and those of the video items. Nothing
// else is opened: no playlist or concat script that reaches for other files or URLs, no image
// sequence, no raw or exotic demuxer.
const char* const kAllowedDemuxers = "mp3,wav,w64,flac,ogg,aac,aiff,mov,mp4,m4a,3gp,3g2,mj2,asf,matroska,webm,avi";
// Every open reads local files only.
const char* const kAllowedProtocols = "file";
// Demuxers trust sizes written in headers (a WAV's LIST/INFO chunk may ask for gigabytes);
// no single allocation of the library may pass this.
const size_t kMaxLibraryAllocation = 256 * 1024 * 1024;

std::atomic<size_t> g_liveDecoders{0};

void LogError(CLogger* logger, const std::string& text) {
    if (logger) logger->Log(LL_ERROR) << text;
}

std::string Extension(const std::string& path) {
    size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

// The file position of the stream's last packet when the container indexes every packet of it
// (the MP4 family: one index entry per frame); -1 otherwise.
int64_t LastPacketPos(AVStream* stream) {
    const int entries = avformat_index_get_entries_count(stream);
    if (entries <= 0 || entries != stream->nb_frames) return -1;
    const AVIndexEntry* last = avformat_index_get_entry(stream, entries - 1);
    return last ? last->pos : -1;
}

int ReadScrambled(void* opaque, uint8_t* buffer, int size) {
    auto* file = static_cast<CFileEncryptor*>(opaque);
    if (!file || size <= 0) return AVERROR_EOF;
    auto n = file->Read(buffer, static_cast<uint32_t>(size));
    return n > 0 ? static_cast<int>(n) : AVERROR_EOF;
}

int64_t SeekScrambled(void* opaque, int64_t offset, int whence) {
    auto* file = static_cast<CFileEncryptor*>(opaque);
    if (!file) return -1;
    whence &= ~AVSEEK_FORCE;
    int64_t size = static_cast<int64_t>(file->GetSize());
    if (whence == AVSEEK_SIZE) return size;
    int64_t target;
    switch (whence) {
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            target = static_cast<int64_t>(file->Tell()) + offset;
            break;
        case SEEK_END:
            target = size + offset;
            break;
        default:
            return -1;
    }
    if (target < 0 || target > 0xFFFFFFFFLL || !file->Seek(static_cast<uint32_t>(target))) return -1;
    return target;
}
}  // namespace

// The opened container and, for scrambled files, the reader under it.
struct CFileDecoder::Input {
    // Declared before the container: its I/O context reads from the file until it is closed.
    std::unique_ptr<CFileEncryptor> file;
    CAvFormatInput format;

    // Opens the container; on failure returns false with the log text in `error`.
    bool Open(const std::string& path, const std::string& key, bool checkMp3, const char* allocText,
              std::string& error) {
        CFileDecoder::LimitLibraryAllocations();
        if (!format.Allocate()) {
            error = allocText;
            return false;
        }
        if (key.empty()) {
            if (format.Open(path.c_str(), nullptr, kAllowedDemuxers, kAllowedProtocols) < 0) {
                error = "Couldn't open input stream " + path;
                return false;
            }
            return true;
        }
        try {
            file = std::make_unique<CFileEncryptor>();
        } catch (const std::bad_alloc&) {
            error = "CppFile bad alloc";
            return false;
        }
        if (!file->OpenRead(path, key)) {
            error = "Couldn't open file " + path;
            return false;
        }
        switch (format.AttachReader(kAvioBufferSize, file.get(), &ReadScrambled, &SeekScrambled)) {
            case CAvFormatInput::EIo::Attached:
                break;
            case CAvFormatInput::EIo::NoBuffer:
                error = "Couldn't allocate avio buffer";
                return false;
            case CAvFormatInput::EIo::NoContext:
                error = "Couldn't allocate avio context";
                return false;
        }
        const AVInputFormat* probed = nullptr;
        int score = av_probe_input_buffer2(format.Io(), &probed, nullptr, nullptr, 0, 0);
        // A weak guess over wrongly unscrambled bytes would play as loud noise.
        if (score <= AVPROBE_SCORE_RETRY || !probed ||
            (checkMp3 && Extension(path) == "mp3" && std::strcmp(probed->name, "mp3") != 0)) {
            error = "Probe of file format failed " + path;
            return false;
        }
        if (format.Open(nullptr, probed, kAllowedDemuxers, kAllowedProtocols) < 0) {
            error = "Couldn't open avio stream " + path;
            return false;
        }
        return true;
    }
};

void CFileDecoder::LimitLibraryAllocations() {
    static std::once_flag once;
    std::call_once(once, [] { av_max_alloc(kMaxLibraryAllocation); });
}

CFileDecoder::CFileDecoder(IDecoderEvents* owner, IMediaClock* clock)
    : m_owner(owner), m_clock(clock ? clock : GetSystemMediaClock()), m_outMask(AV_CH_LAYOUT_STEREO) {
    g_liveDecoders.fetch_add(1, std::memory_order_relaxed);
}

CFileDecoder::~CFileDecoder() {
    StopThread();
    m_video.reset();
    CloseInput();
    m_ring.clear();
    m_ring.shrink_to_fit();
    g_liveDecoders.fetch_sub(1, std::memory_order_relaxed);
}

CLogger* CFileDecoder::Logger() const { return m_owner ? m_owner->GetLogger() : g_pLogger; }

int CFileDecoder::FrameSize() const {
    int channels = av_popcount64(m_outMask);
    int size = av_samples_get_buffer_size(nullptr, channels, 1, ToAVFormat(m_outFormat), 1);
    return size > 0 ? size : 1;
}

bool CFileDecoder::Open(uint64_t channelMask, EPcmFormat sampleFormat, int rate, int64_t startMs,
                        const std::string& path, const std::string& key) {
    if (!m_idle.load(std::memory_order_acquire)) return false;
    StopThread();
    m_stop.store(false);
    if (av_sample_fmt_is_planar(ToAVFormat(sampleFormat))) {
        LogError(Logger(), "Can't use planar sample format.");
        return false;
    }
    m_idle.store(false, std::memory_order_release);
    m_path = path;
    m_key = key;
    m_outMask = channelMask;
    m_outRate = rate;
    m_outFormat = sampleFormat;
    m_consumed.store(-1);
    m_playStartTime.store(0);
    m_playStartServerTime.store(0);
    m_playPositionMs.store(0);
    m_startMs = std::max<int64_t>(startMs, 0);
    m_inputOpened.store(false, std::memory_order_release);
    if (m_video) m_video->Close();
    if (!AllocateRing()) {
        m_idle.store(true, std::memory_order_release);
        return false;
    }
    // Cleared before the thread exists: it may fail at once.
    m_failed.store(false, std::memory_order_release);
    try {
        m_thread = std::thread(&CFileDecoder::ThreadMain, this);
    } catch (const std::system_error&) {
        LogError(Logger(), "Can't create decoder thread.");
        m_idle.store(true, std::memory_order_release);
        return false;
    }
    return true;
}

bool CFileDecoder::AllocateRing() {
    int channels = av_popcount64(m_outMask);
    int size = av_samples_get_buffer_size(nullptr, channels, m_outRate * 1500 / 1000, ToAVFormat(m_outFormat), 1);
    try {
        if (size <= 0) throw std::bad_alloc();
        m_ring.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        LogError(Logger(), "Can't allocate decoding buffer.");
        return false;
    }
    m_readPos.store(0);
    m_writePos.store(0);
    return true;
}

uint32_t CFileDecoder::RingUsed() const {
    uint32_t size = RingSize();
    if (!size) return 0;
    uint32_t r = m_readPos.load(std::memory_order_acquire);
    uint32_t w = m_writePos.load(std::memory_order_acquire);
    return w >= r ? w - r : w + size - r;
}

bool CFileDecoder::WriteRing(const uint8_t* data, uint32_t len) {
    uint32_t size = RingSize();
    uint32_t w = m_writePos.load(std::memory_order_relaxed);
    uint32_t r = m_readPos.load(std::memory_order_acquire);
    uint32_t used = w >= r ? w - r : w + size - r;
    // The ring never becomes completely full: full and empty would look alike.
    if (len >= size - used) return false;
    uint32_t first = std::min(len, size - w);
    std::memcpy(m_ring.data() + w, data, first);
    if (len > first) std::memcpy(m_ring.data(), data + first, len - first);
    m_writePos.store((w + len) % size, std::memory_order_release);
    return true;
}

int32_t CFileDecoder::Read(uint8_t* buffer, int32_t len) {
    uint32_t size = RingSize();
    if (!buffer || len <= 0 || !size) return 0;
    uint32_t r = m_readPos.load(std::memory_order_relaxed);
    uint32_t w = m_writePos.load(std::memory_order_acquire);
    uint32_t used = w >= r ? w - r : w + size - r;
    uint32_t n = std::min(static_cast<uint32_t>(len), used);
    if (n == 0) return 0;
    int64_t consumed = m_consumed.load(std::memory_order_relaxed);
    if (consumed < 0) {
        m_playStartTime.store(m_clock->NowUtcSeconds(), std::memory_order_release);
        int64_t serverMs = m_clock->ServerNowMs();
        m_playStartServerTime.store(serverMs / 1000 + (serverMs % 1000 > 500 ? 1 : 0), std::memory_order_release);
        consumed = 0;
    }
    uint32_t first = std::min(n, size - r);
    std::memcpy(buffer, m_ring.data() + r, first);
    if (n > first) std::memcpy(buffer + first, m_ring.data(), n - first);
    m_readPos.store((r + n) % size, std::memory_order_release);
    // Pairs with the fence in WaitForRoom: either the writer sees this room or we see it waiting.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint32_t wanted = m_roomWanted.load(std::memory_order_relaxed);
    if (wanted != 0 && size - (used - n) - 1 >= wanted) WakeWriter();
    if (m_video) m_video->SetClock(BytesToMs(consumed) + m_startMs, BytesToMs(consumed + n) + m_startMs);
    consumed += n;
    m_consumed.store(consumed, std::memory_order_relaxed);
    m_playPositionMs.store(BytesToMs(consumed) + m_startMs, std::memory_order_relaxed);
    return static_cast<int32_t>(n);
}

bool CFileDecoder::IsFinished() { return m_idle.load(std::memory_order_acquire) && RingUsed() == 0; }

void CFileDecoder::Stop() {
    m_stop.store(true, std::memory_order_release);
    WakeWriter();
    if (m_video) m_video->Stop();
}

void CFileDecoder::EnableVideo() {
    if (!m_video && m_idle.load(std::memory_order_acquire))
        m_video = std::make_unique<CVideoDecoder>(Logger(), m_clock);
}

bool CFileDecoder::IsVideoStarted() { return m_video && m_video->IsStarted(); }

bool CFileDecoder::IsVideoFinished() {
    if (!m_video || m_stop.load(std::memory_order_acquire)) return true;
    // Open, or still opening: the stream's decoder says when its frames have run out.
    if (m_video->IsOpen()) {
        if (m_video->IsFinished()) return true;
        // The sound has ended: the picture ends with it, one frame later at most, even when
        // the file's video runs on or its frames carry times that never come.
        return IsFinished() && m_video->IsClockPast(m_playPositionMs.load(std::memory_order_relaxed) +
                                                    CVideoDecoder::kDisplayOffsetMs + m_video->FrameDurationMs());
    }
    return m_inputOpened.load(std::memory_order_acquire) || m_idle.load(std::memory_order_acquire);
}

bool CFileDecoder::GetFrame(const uint8_t*& pixels, int& pitch, int& width, int& height, int& waitMs) {
    return m_video && m_video->GetFrame(pixels, pitch, width, height, waitMs);
}

void CFileDecoder::OpenVideo(int stream) {
    AVFormatContext* format = m_input->format.Get();
    // The audio clock counts from the audio stream's first sample.
    int64_t originMs = 0;
    const AVStream* audio = format->streams[m_audioStream];
    if (audio->start_time != AV_NOPTS_VALUE)
        originMs = CMediaTime::TicksToMs(audio->start_time, audio->time_base.num, audio->time_base.den);
    // Without the picture the sound still plays.
    if (!m_video->Open(format->streams[stream], originMs))
        LogError(Logger(), "Video of file " + m_path + " is not shown");
}

void CFileDecoder::WakeWriter() {
    // Taken so the notification cannot fall between the writer's check and its wait.
    std::lock_guard<std::mutex> lock(m_roomLock);
    m_roomChanged.notify_all();
}

void CFileDecoder::WaitForRoom() {
    if (!m_ringFilled) {
        // Once per file: whoever waits for the first PCM can start the sound now.
        m_ringFilled = true;
        if (m_eventHandler) m_eventHandler();
    }
    uint32_t size = RingSize();
    uint32_t frame = static_cast<uint32_t>(FrameSize());
    // Half the ring (about 750 ms) per burst, even when less PCM is pending: a thread woken
    // for every mixer buffer spends more on waking, and on caches gone cold meanwhile, than on
    // decoding; the ring still holds half its time, far more than a busy machine delays us.
    uint32_t wanted = size / 2;
    wanted = std::max(wanted - wanted % frame, frame);
    std::unique_lock<std::mutex> lock(m_roomLock);
    m_roomWanted.store(wanted, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    m_roomChanged.wait(lock, [&] { return m_stop.load(std::memory_order_acquire) || size - RingUsed() - 1 >= wanted; });
    m_roomWanted.store(0, std::memory_order_relaxed);
}

size_t CFileDecoder::LiveDecoderCount() { return g_liveDecoders.load(std::memory_order_relaxed); }

int64_t CFileDecoder::BytesToMs(int64_t bytes) const { return bytes / FrameSize() * 1000 / std::max(m_outRate, 1); }

int64_t CFileDecoder::BufferedMs() const { return BytesToMs(RingUsed()); }

void CFileDecoder::StopThread() {
    Stop();
    if (m_thread.joinable()) m_thread.join();
    m_idle.store(true, std::memory_order_release);
}

bool CFileDecoder::Fail(const std::string& text, bool journal) {
    LogError(Logger(), text);
    m_failed.store(true, std::memory_order_release);
    if (journal && m_owner) m_owner->AddJournalEvent("FILE_PLAYBACK_FAILED", m_path);
    return false;
}

void CFileDecoder::CloseInput() {
    m_codec.Reset();
    m_frame.Reset();
    m_resampler.reset();
    m_input.reset();
    m_audioStream = -1;
    m_videoStream = -1;
    m_pictureLastPos = -1;
    m_pending.clear();
    m_pendingDone = 0;
}

void CFileDecoder::ThreadMain() {
    // Copied first: Open may set a new handler for the next file once this thread has ended.
    std::function<void()> handler = m_eventHandler;
    m_ringFilled = false;
    if (OpenInput()) {
        if (handler) handler();
        DecodeLoop();
    }
    if (m_video) m_video->SetInputEnded();
    CloseInput();
    m_idle.store(true, std::memory_order_release);
    if (CLogger* logger = Logger()) logger->Log(LL_INFO) << "EOF " << m_path;
    if (handler) handler();
}

bool CFileDecoder::OpenInput() {
    if (CLogger* logger = Logger()) logger->Log(LL_INFO) << "Start decoding of file " << m_path;
    std::string error;
    try {
        m_input = std::make_unique<Input>();
    } catch (const std::bad_alloc&) {
        return Fail("Couldn't allocate format context", true);
    }
    if (!m_input->Open(m_path, m_key, true, "Couldn't allocate format context", error)) return Fail(error, true);
    AVFormatContext* format = m_input->format.Get();
    if (avformat_find_stream_info(format, nullptr) < 0) return Fail("Couldn't find stream information " + m_path, true);

    int videoStream = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* s = format->streams[i];
        AVMediaType type = s->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_AUDIO) m_audioStream = static_cast<int>(i);
        // A cover picture (an MP3's album art) is one still image, not video to show.
        if (type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC))
            videoStream = static_cast<int>(i);
    }
    if (m_audioStream < 0 && videoStream < 0) return Fail("Didn't find an audio or video stream " + m_path, true);
    // The sound needs an audio stream: a picture-only file cannot be played here.
    if (m_audioStream < 0) return Fail("Didn't find an audio stream " + m_path, true);
    AVStream* stream = format->streams[m_audioStream];

    if (m_startMs != 0) {
        int64_t ts = m_startMs * stream->time_base.den / (static_cast<int64_t>(stream->time_base.num) * 1000);
        if (av_seek_frame(format, m_audioStream, ts, 0) < 0)
            LogError(Logger(), "Didn't seek to start postion of file " + m_path);
        if (CLogger* logger = Logger())
            logger->Log(LL_INFO) << "Set posistion " << m_startMs / 60000 << ":" << m_startMs / 1000 % 60 << " in file "
                                 << m_path;
    }
    // The window of the video process shows the picture; the sound side only reports it.
    if (videoStream >= 0 && m_owner) m_owner->SetVideoContent(true);
    if (videoStream >= 0 && m_video) OpenVideo(videoStream);
    m_videoStream = m_video && m_video->IsOpen() ? videoStream : -1;
    m_pictureLastPos = m_videoStream >= 0 ? LastPacketPos(format->streams[m_videoStream]) : -1;
    m_inputOpened.store(true, std::memory_order_release);

    switch (m_codec.Open(stream->codecpar, stream->codecpar->codec_id)) {
        case CAvCodecContext::EOpen::Opened:
            break;
        case CAvCodecContext::EOpen::NoDecoder:
            return Fail(std::string("Codec not found") + avcodec_get_name(stream->codecpar->codec_id), true);
        case CAvCodecContext::EOpen::NoContext:
            return Fail("Failed to allocate the audio codec context.", true);
        case CAvCodecContext::EOpen::BadParameters:
            return Fail(std::string("Failed to copy ") + "audio" + " codec parameters to decoder context.", true);
        case CAvCodecContext::EOpen::OpenFailed:
            return Fail(std::string("Could not open codec ") + m_codec.Decoder()->name, true);
    }
    if (!m_frame.Allocate()) return Fail("Could not allocate audio frame.", true);

    // Zeroed first: the layout calls below free what a destination already holds.
    AVChannelLayout outLayout{};
    av_channel_layout_from_mask(&outLayout, m_outMask);
    AVChannelLayout inLayout{};
    // A plain WAV leaves its layout unspecified: take the usual one for its channel count.
    if (m_codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inLayout, m_codec->ch_layout.nb_channels);
    else
        av_channel_layout_copy(&inLayout, &m_codec->ch_layout);
    bool same = av_channel_layout_compare(&inLayout, &outLayout) == 0 &&
                m_codec->sample_fmt == ToAVFormat(m_outFormat) && m_codec->sample_rate == m_outRate;
    bool ok = true;
    if (!same) {
        m_resampler = std::make_unique<CResampler>();
        ok = m_resampler->Init(outLayout, ToAVFormat(m_outFormat), m_outRate, inLayout, m_codec->sample_fmt,
                               m_codec->sample_rate);
    }
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (!ok) return Fail("Resampler initialization failed.", true);
    return true;
}

bool CFileDecoder::AppendFrame(AVFrame* frame) {
    int channels = frame->ch_layout.nb_channels;
    const uint8_t* data = nullptr;
    int size = 0;
    if (m_resampler) {
        if (channels != m_resampler->InputChannels()) return true;
        uint8_t** out = m_resampler->Convert(frame, frame->nb_samples, size);
        data = out ? out[0] : nullptr;
    } else {
        if (channels != av_popcount64(m_outMask)) return true;
        size = av_samples_get_buffer_size(nullptr, channels, frame->nb_samples,
                                          static_cast<AVSampleFormat>(frame->format), 1);
        data = frame->data[0];
    }
    if (size > 0 && data) m_pending.insert(m_pending.end(), data, data + size);
    return true;
}

bool CFileDecoder::FlushPending() {
    // Written in pieces, so a chunk larger than the ring still gets through.
    uint32_t frame = static_cast<uint32_t>(FrameSize());
    while (m_pendingDone < m_pending.size()) {
        uint32_t size = RingSize();
        uint32_t free = size - RingUsed() - 1;
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(m_pending.size() - m_pendingDone, free));
        n -= n % frame;
        if (n == 0 || !WriteRing(m_pending.data() + m_pendingDone, n)) return false;
        m_pendingDone += n;
    }
    m_pending.clear();
    m_pendingDone = 0;
    return true;
}

void CFileDecoder::DecodeLoop() {
    CAvPacket packet;
    if (!packet.Allocate()) {
        Fail("Error decoding of file " + m_path, false);
        return;
    }
    bool ended = false;
    while (!m_stop.load(std::memory_order_acquire)) {
        if (!FlushPending()) {
            WaitForRoom();
            continue;
        }
        if (ended) break;
        if (av_read_frame(m_input->format.Get(), packet.Get()) < 0) {
            // End of input: take out what the decoder and the resampler still hold.
            ended = true;
            if (avcodec_send_packet(m_codec.Get(), nullptr) >= 0)
                while (avcodec_receive_frame(m_codec.Get(), m_frame.Get()) == 0) AppendFrame(m_frame.Get());
            if (m_resampler) {
                int size = 0;
                uint8_t** out = m_resampler->Flush(size);
                if (size > 0 && out && out[0]) m_pending.insert(m_pending.end(), out[0], out[0] + size);
            }
            continue;
        }
        if (packet->stream_index == m_videoStream && m_videoStream >= 0) {
            // A picture that runs on past the sound is fed as it is shown while the sound ring is
            // more than half full. Below that the sound needs more, or has ended: what the full
            // queue cannot take lies far beyond the sound and goes, so that the end of the file
            // (and the next item) is not held back until the sound has played out.
            const bool taken = m_video->WaitForPacketRoom([this] { return RingUsed() <= RingSize() / 2; });
            const bool last = packet->pos >= 0 && packet->pos == m_pictureLastPos;
            // The video decoder owns the packet from here on.
            if (taken) {
                if (CAvPacket video = packet.TakeData()) m_video->PushPacket(std::move(video));
            }
            if (last) {
                // The picture ends before the file: its codec gives up the frames it still holds
                // now, while they are due, not at the end of the file. (Nothing of the picture
                // follows, by the index; were it to, it would not be shown.)
                m_videoStream = -1;
                m_video->SetInputEnded();
            }
        } else if (packet->stream_index == m_audioStream) {
            int rc = avcodec_send_packet(m_codec.Get(), packet.Get());
            if (rc < 0 && rc != AVERROR(EAGAIN)) {
                packet.Unref();
                Fail("Error decoding of file " + m_path, false);
                break;
            }
            while ((rc = avcodec_receive_frame(m_codec.Get(), m_frame.Get())) == 0) AppendFrame(m_frame.Get());
            if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
                packet.Unref();
                Fail("Error decoding of file " + m_path, false);
                break;
            }
        }
        packet.Unref();
    }
}

int64_t CFileDecoder::ProbeDurationMs(const std::string& path, const std::string& key, CLogger* logger) {
    Input input;
    std::string error;
    if (!input.Open(path, key, false, "Can't allocate format context.", error)) {
        // A plain file that cannot be opened reads as missing stream information.
        if (key.empty() && error.rfind("Couldn't open input stream", 0) == 0)
            error = "Couldn't find stream information to calculate duration " + path;
        LogError(logger, error);
        return 0;
    }
    if (avformat_find_stream_info(input.format.Get(), nullptr) < 0) {
        LogError(logger, "Couldn't find stream information to calculate duration " + path);
        return 0;
    }
    for (unsigned i = 0; i < input.format->nb_streams; ++i) {
        AVStream* stream = input.format->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        if (stream->duration == AV_NOPTS_VALUE || stream->time_base.den == 0) return 0;
        return CMediaTime::Clamp(CMediaTime::TicksToMs(stream->duration, stream->time_base.num, stream->time_base.den),
                                 0, CMediaTime::kMaxMs);
    }
    return 0;
}
