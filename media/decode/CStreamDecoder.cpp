#include "decode/CStreamDecoder.h"

#include "ffmpeg/CResampler.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {
// The mixer's sample format, interleaved 16-bit.
constexpr AVSampleFormat kOutFormat = AV_SAMPLE_FMT_S16;
const int64_t kPlayBufferMs = 1000;
// The longest page FFmpeg's Ogg muxer writes by default.
const int64_t kOggPageMs = 1000;
// What a stream may claim and still be converted: a header that says 150 MHz or 200 channels
// is damaged, and resampling it would keep the main loop busy for seconds.
const int kMaxStreamRate = 384000;
const int kMaxStreamChannels = 16;
// Consecutive demuxer errors that end one Decode pass (the next Feed tries again).
const int kMaxReadErrors = 64;

struct FormatAlias {
    const char* name;
    const char* demuxer;
};
// Elementary and single-stream audio formats only: a playlist, concat or network demuxer
// named by the server could make FFmpeg open other files or URLs.
const FormatAlias kAllowedFormats[] = {
    {"mp3", "mp3"}, {"ogg", "ogg"}, {"aac", "aac"}, {"adts", "aac"}, {"wav", "wav"}, {"flac", "flac"},
};

// Layer III bitrates in kbit/s by bitrate index: MPEG-1, then MPEG-2 and MPEG-2.5.
const int kMp3Bitrates[2][15] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
// Sample rates by version bits (0: MPEG-2.5, 2: MPEG-2, 3: MPEG-1) and sample-rate index.
const int kMp3SampleRates[4][3] = {
    {11025, 12000, 8000},
    {0, 0, 0},
    {22050, 24000, 16000},
    {44100, 48000, 32000},
};

// Every demuxer request to open another resource is refused: the stream is all there is.
int RefuseIoOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }
}  // namespace

CStreamDecoder::CStreamDecoder() = default;

CStreamDecoder::~CStreamDecoder() { CloseInput(); }

const char* CStreamDecoder::AllowedFormat(const std::string& name) {
    for (const FormatAlias& f : kAllowedFormats)
        if (name == f.name) return f.demuxer;
    return nullptr;
}

size_t CStreamDecoder::FindLastMp3Frame(const uint8_t* bytes, size_t n) {
    if (!bytes || n < 4) return 0;
    size_t last = 0;
    size_t p = 0;
    while (p < n - 3) {
        const uint8_t b1 = bytes[p + 1];
        const uint8_t b2 = bytes[p + 2];
        const int version = (b1 >> 3) & 3;
        const int bitrateIndex = b2 >> 4;
        const int rateIndex = (b2 >> 2) & 3;
        if (bytes[p] != 0xFF || b1 < 0xE0 || ((b1 >> 1) & 3) != 1 || version == 1 || bitrateIndex == 15 ||
            rateIndex == 3) {
            ++p;
            continue;
        }
        last = p;
        const int bitrate = kMp3Bitrates[version == 3 ? 0 : 1][bitrateIndex];
        const int rate = kMp3SampleRates[version][rateIndex];
        const int padding = (b2 >> 1) & 1;
        const size_t length = static_cast<size_t>((version == 3 ? 144000 : 72000) * bitrate / rate + padding);
        // Free-format frames (bitrate index 0) have no length in the header.
        p += bitrate > 0 ? length : 1;
    }
    return last;
}

size_t CStreamDecoder::OggPageSize(const uint8_t* bytes, size_t n) {
    if (!bytes || n < 27 || std::memcmp(bytes, "OggS", 4) != 0) return 0;
    const size_t segments = bytes[26];
    if (n < 27 + segments) return 0;
    size_t size = 27 + segments;
    for (size_t i = 0; i < segments; ++i) size += bytes[27 + i];
    return size;
}

size_t CStreamDecoder::FindLastOggPage(const uint8_t* bytes, size_t n) {
    if (!bytes || n < 28) return 0;
    size_t last = 0;
    size_t p = 0;
    while (p < n - 27) {
        if (std::memcmp(bytes + p, "OggS", 4) == 0) {
            last = p;
            p += 28;
        } else {
            ++p;
        }
    }
    return last;
}

size_t CStreamDecoder::FindLastAdtsFrame(const uint8_t* bytes, size_t n) {
    if (!bytes || n < 7) return 0;
    size_t last = 0;
    size_t p = 0;
    while (p < n - 6) {
        // Sync word 0xFFF, layer 0.
        if (bytes[p] != 0xFF || (bytes[p + 1] & 0xF6) != 0xF0) {
            ++p;
            continue;
        }
        last = p;
        const size_t length = (static_cast<size_t>(bytes[p + 3] & 3) << 11) | (static_cast<size_t>(bytes[p + 4]) << 3) |
                              (bytes[p + 5] >> 5);
        // A length shorter than the header cannot be walked over.
        p += length >= 7 ? length : 1;
    }
    return last;
}

bool CStreamDecoder::Open(int sampleRate, const std::string& formatName) {
    const char* demuxer = AllowedFormat(formatName);
    if (!demuxer || sampleRate < 8000 || sampleRate > 384000) return false;
    CloseInput();
    try {
        if (m_input.size() != kInputRingSize) m_input.assign(kInputRingSize, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_inBegin = m_inEnd = m_inLimit = m_inScan = 0;
    m_largestPage = 0;
    m_oggSearched = 0;
    m_pending.clear();
    m_pendingDone = 0;
    m_drained = false;
    m_failedOpenLimit = ~size_t(0);
    m_totalRead = 0;
    m_outRate = sampleRate;
    m_formatName = demuxer;
    m_bufferTimeMs = kPlayBufferMs;
    m_cut = m_formatName == "mp3"   ? Cut::Mp3
            : m_formatName == "ogg" ? Cut::Ogg
            : m_formatName == "aac" ? Cut::Adts
                                    : Cut::None;
    m_stopped = false;
    return AllocateChunks();
}

bool CStreamDecoder::AllocateChunks() {
    int chunkBytes = av_samples_get_buffer_size(nullptr, kOutputChannels, kChunkSamples, kOutFormat, 1);
    if (chunkBytes <= 0) return false;
    // Twice the buffer time: playback starts half full. An Ogg page decodes at once and FFmpeg's
    // muxer makes pages of up to a second: one more second, so a page that arrives while the
    // buffer is full still fits.
    int64_t ms = std::max<int64_t>(m_bufferTimeMs, 100) * 2 + (m_cut == Cut::Ogg ? kOggPageMs : 0);
    int64_t samples = static_cast<int64_t>(m_outRate) * ms / 1000;
    size_t count = static_cast<size_t>((samples + kChunkSamples - 1) / kChunkSamples);
    std::lock_guard<std::mutex> lock(m_chunkLock);
    // Chunks already queued move into the new ring in their order.
    std::vector<uint8_t> queued;
    if (m_chunkCount) {
        size_t r = m_readChunk;
        while (r != m_writeChunk) {
            const uint8_t* c = m_chunks.data() + r * static_cast<size_t>(m_chunkBytes);
            queued.insert(queued.end(), c, c + m_chunkBytes);
            r = (r + 1) % m_chunkCount;
        }
        const uint8_t* c = m_chunks.data() + m_writeChunk * static_cast<size_t>(m_chunkBytes);
        queued.insert(queued.end(), c, c + m_writeFill);
    }
    try {
        m_chunks.assign(count * static_cast<size_t>(chunkBytes), 0);
    } catch (const std::bad_alloc&) {
        m_chunkCount = 0;
        return false;
    }
    m_chunkBytes = chunkBytes;
    m_chunkCount = count;
    m_readChunk = m_writeChunk = m_writeFill = 0;
    m_started = false;
    m_playOut = false;
    m_wakeWanted = false;
    // Decoding goes on once a quarter of the ring is free: it wakes its owner a few times a
    // second, and the ring never runs low meanwhile.
    m_wakeRoom = count * static_cast<size_t>(chunkBytes) / 4;
    size_t done = 0;
    while (done < queued.size()) {
        if (m_writeFill == static_cast<size_t>(m_chunkBytes)) {
            size_t next = (m_writeChunk + 1) % m_chunkCount;
            if (next == m_readChunk) break;
            m_writeChunk = next;
            m_writeFill = 0;
        }
        size_t n = std::min(queued.size() - done, static_cast<size_t>(m_chunkBytes) - m_writeFill);
        std::memcpy(m_chunks.data() + m_writeChunk * static_cast<size_t>(m_chunkBytes) + m_writeFill,
                    queued.data() + done, n);
        m_writeFill += n;
        done += n;
    }
    return true;
}

bool CStreamDecoder::WriteInput(const uint8_t* data, size_t length) {
    if (m_input.empty()) return false;
    if (length == 0) return true;
    if (!data || length > m_input.size() - (m_inEnd - m_inBegin)) return false;
    if (length > m_input.size() - m_inEnd) {
        // Move the waiting bytes to the front. Before the input has opened nothing has been
        // consumed for good (a failed open rewinds to 0), so this only happens while decoding.
        std::memmove(m_input.data(), m_input.data() + m_inBegin, m_inEnd - m_inBegin);
        m_inEnd -= m_inBegin;
        m_inLimit -= m_inBegin;
        m_inScan -= m_inBegin;
        m_inBegin = 0;
    }
    std::memcpy(m_input.data() + m_inEnd, data, length);
    m_inEnd += length;
    UpdateReadableLimit();
    return true;
}

void CStreamDecoder::UpdateReadableLimit() {
    if (m_cut == Cut::None) {
        m_inLimit = m_inScan = m_inEnd;
        return;
    }
    if (m_cut == Cut::Ogg) {
        UpdateOggLimit();
        return;
    }
    // m_inScan is the start of the last frame seen, so the walk begins on a header.
    const uint8_t* from = m_input.data() + m_inScan;
    size_t n = m_inEnd - m_inScan;
    m_inScan += m_cut == Cut::Mp3 ? FindLastMp3Frame(from, n) : FindLastAdtsFrame(from, n);
    m_inLimit = std::max(m_inLimit, m_inScan);
    // Bytes behind the last frame start that can no longer belong to one whole frame (an MP3
    // frame is at most 1441 bytes, an ADTS frame 8191) are handed on as they are, and the
    // demuxer resynchronises, instead of the stream stalling on a full ring.
    if (m_inEnd - m_inLimit > m_input.size() / 2) m_inLimit = m_inScan = m_inEnd;
}

void CStreamDecoder::UpdateOggLimit() {
    // From the first page not yet whole, pages are walked by the lengths their headers give: the
    // readable limit is always the end of a whole page. (A page start cannot be told from its
    // first bytes alone: a piece that ends a few bytes into a page must not let a part of it go.)
    static const uint8_t kCapture[] = {'O', 'g', 'g', 'S'};
    for (;;) {
        const uint8_t* at = m_input.data() + m_inScan;
        const size_t avail = m_inEnd - m_inScan;
        if (avail < sizeof(kCapture)) break;
        if (std::memcmp(at, kCapture, sizeof(kCapture)) != 0) {
            // Not a page: the stream began inside one, or bytes were damaged. They are handed on
            // up to the next capture pattern, and the demuxer skips them as it resynchronises.
            // With none in sight they wait for one, unless they fill half the ring, which no
            // page leaves behind (so a stream of junk is not probed again for every byte).
            const uint8_t* end = m_input.data() + m_inEnd;
            const uint8_t* found =
                std::search(at + std::max<size_t>(1, m_oggSearched), end, std::begin(kCapture), std::end(kCapture));
            if (found != end) {
                m_inScan = static_cast<size_t>(found - m_input.data());
                m_oggSearched = 0;
                continue;
            }
            // Where the next search begins: the last bytes may start a capture pattern.
            m_oggSearched = avail - (sizeof(kCapture) - 1);
            if (avail > m_input.size() / 2) {
                m_inScan = m_inEnd - (sizeof(kCapture) - 1);
                m_oggSearched = 0;
            }
            break;
        }
        const size_t page = OggPageSize(at, avail);
        // Its header and segment table have not all arrived yet.
        if (page == 0) break;
        FitOggPage(page);
        if (page > avail) break;
        m_inScan += page;
        m_oggSearched = 0;
    }
    m_inLimit = std::max(m_inLimit, m_inScan);
}

void CStreamDecoder::FitOggPage(size_t page) {
    // The page that waits to be whole must fit with room for the next one: the ring grows to two
    // of the longest pages seen (a page is at most 65307 bytes, so the ring never needs to give
    // bytes on uncut).
    if (page <= m_largestPage) return;
    m_largestPage = page;
    const size_t want = std::min(2 * page, kMaxInputRingSize);
    if (want <= m_input.size()) return;
    std::memmove(m_input.data(), m_input.data() + m_inBegin, m_inEnd - m_inBegin);
    m_inEnd -= m_inBegin;
    m_inLimit -= m_inBegin;
    m_inScan -= m_inBegin;
    m_inBegin = 0;
    m_input.resize(want);
}

int CStreamDecoder::ReadInput(void* opaque, uint8_t* buffer, int size) {
    return static_cast<CStreamDecoder*>(opaque)->ReadInput(buffer, size);
}

int CStreamDecoder::ReadInput(uint8_t* buffer, int size) {
    size_t n = size > 0 && m_inLimit > m_inBegin ? std::min(static_cast<size_t>(size), m_inLimit - m_inBegin) : 0;
    // Nothing readable: the end of what has arrived so far, not of the stream. Decode clears
    // the mark before the next pass. (0 is not a valid answer: FFmpeg would retry it.)
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buffer, m_input.data() + m_inBegin, n);
    m_inBegin += n;
    m_totalRead += n;
    return static_cast<int>(n);
}

bool CStreamDecoder::Feed(const uint8_t* data, size_t length, bool ready) {
    if (m_stopped || m_chunkCount == 0) return false;
    bool written = WriteInput(data, length);
    if (!ready) return written;
    if (!m_inputOpen && written && m_inLimit == m_failedOpenLimit) return false;  // nothing new to probe
    if (!m_inputOpen && !OpenInput()) {
        CloseInput();
        m_failedOpenLimit = m_inLimit;
        if (written) {
            // Probe the same bytes again, with whatever the next piece adds.
            m_inBegin = 0;
            m_totalRead = 0;
        } else {
            // Nothing will ever come out of it: the stream is over.
            m_stopped = true;
            std::lock_guard<std::mutex> lock(m_chunkLock);
            m_playOut = true;
        }
        return false;
    }
    bool decoded = Decode();
    return written && decoded;
}

bool CStreamDecoder::OpenInput() {
    const AVInputFormat* input = av_find_input_format(m_formatName.c_str());
    if (!input) return false;
    if (!m_format.Allocate() || m_format.AttachReader(kInputBlockSize, this, &CStreamDecoder::ReadInput, nullptr) !=
                                    CAvFormatInput::EIo::Attached)
        return false;
    m_format->io_open = &RefuseIoOpen;
    // Custom I/O only: no protocol at all, and only the demuxer asked for.
    if (m_format.Open(nullptr, input, m_formatName.c_str(), "") < 0) return false;  // the format context is gone
    if (avformat_find_stream_info(m_format.Get(), nullptr) < 0) return false;
    for (unsigned i = 0; i < m_format->nb_streams; ++i) {
        if (m_format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            m_audioStream = static_cast<int>(i);
            break;
        }
    }
    if (m_audioStream < 0) return false;
    const AVCodecParameters* params = m_format->streams[m_audioStream]->codecpar;
    AVCodecID id = params->codec_id;
    if (id == AV_CODEC_ID_NONE && m_formatName == "mp3") id = AV_CODEC_ID_MP3;
    if (m_codec.Open(params, id) != CAvCodecContext::EOpen::Opened) return false;
    // A stream whose parameters are still unknown cannot be converted for the mixer yet.
    if (m_codec->sample_rate <= 0 || m_codec->sample_rate > kMaxStreamRate || m_codec->ch_layout.nb_channels <= 0 ||
        m_codec->ch_layout.nb_channels > kMaxStreamChannels)
        return false;
    if (!m_frame.Allocate() || !m_packet.Allocate()) return false;
    if (av_get_bits_per_sample(m_codec->codec_id) > 0 && m_codec->block_align > 1) {
        m_pcmAlign = m_codec->block_align;
        if (!m_alignedPacket.Allocate()) return false;
    }
    m_inputOpen = true;
    return true;
}

void CStreamDecoder::CloseInput() {
    m_packet.Reset();
    m_alignedPacket.Reset();
    m_pcmAlign = 0;
    m_pcmCarry.clear();
    m_frame.Reset();
    m_codec.Reset();
    m_format.Close();
    m_resampler.reset();
    m_convChannels = 0;
    m_convRate = 0;
    m_convFormat = -1;
    m_convPassThrough = false;
    m_audioStream = -1;
    m_inputOpen = false;
}

bool CStreamDecoder::Decode() {
    if (!m_inputOpen) return false;
    // What did not fit last time goes first; while it still does not, nothing more is decoded.
    if (!StorePending()) return true;
    if (!m_drained) {
        // The ring running dry ended the last pass; more bytes may have come since.
        m_format.Io()->eof_reached = 0;
        m_format.Io()->error = 0;
        int errors = 0;
        while (!IsWaitingForRoom()) {
            int rc = av_read_frame(m_format.Get(), m_packet.Get());
            if (rc < 0) {
                if (rc == AVERROR_EOF || m_format.Io()->eof_reached || ++errors >= kMaxReadErrors) break;
                continue;
            }
            errors = 0;
            if (m_packet->stream_index == m_audioStream) DecodePacket(m_packet.Get());
            m_packet.Unref();
        }
        if (m_stopped && !IsWaitingForRoom()) {
            // Every byte has been read: what the codec and the resampler keep comes last.
            DrainDecoder();
            m_drained = true;
        }
    }
    if (m_drained && !IsWaitingForRoom()) {
        std::lock_guard<std::mutex> lock(m_chunkLock);
        m_playOut = true;
    }
    return true;
}

void CStreamDecoder::DecodePacket(AVPacket* packet) {
    if (m_pcmAlign > 1) {
        m_pcmCarry.insert(m_pcmCarry.end(), packet->data, packet->data + packet->size);
        size_t whole = m_pcmCarry.size() / static_cast<size_t>(m_pcmAlign) * static_cast<size_t>(m_pcmAlign);
        if (whole == 0 || av_new_packet(m_alignedPacket.Get(), static_cast<int>(whole)) < 0) return;
        std::memcpy(m_alignedPacket->data, m_pcmCarry.data(), whole);
        m_pcmCarry.erase(m_pcmCarry.begin(), m_pcmCarry.begin() + static_cast<long>(whole));
        packet = m_alignedPacket.Get();
    }
    // A packet the decoder rejects is skipped; the stream goes on with the next one.
    avcodec_send_packet(m_codec.Get(), packet);
    while (avcodec_receive_frame(m_codec.Get(), m_frame.Get()) == 0) {
        StoreFrame(m_frame.Get());
        m_frame.Unref();
    }
    if (packet == m_alignedPacket.Get()) m_alignedPacket.Unref();
}

void CStreamDecoder::Stop() {
    if (m_stopped) return;
    m_stopped = true;
    if (m_inputOpen) {
        // Whatever has arrived is all there will be: hand it over without the cut.
        m_cut = Cut::None;
        m_inLimit = m_inScan = m_inEnd;
        Decode();
        return;
    }
    std::lock_guard<std::mutex> lock(m_chunkLock);
    m_playOut = true;
}

void CStreamDecoder::DrainDecoder() {
    if (avcodec_send_packet(m_codec.Get(), nullptr) >= 0) {
        while (avcodec_receive_frame(m_codec.Get(), m_frame.Get()) == 0) {
            StoreFrame(m_frame.Get());
            m_frame.Unref();
        }
    }
    if (m_resampler && !m_convPassThrough && m_convChannels) {
        int size = 0;
        uint8_t** out = m_resampler->Flush(size);
        if (size > 0 && out && out[0]) QueuePcm(out[0], static_cast<size_t>(size));
    }
}

bool CStreamDecoder::SetUpConversion(const AVFrame* frame) {
    int channels = frame->ch_layout.nb_channels;
    if (channels <= 0 || channels > kMaxStreamChannels || frame->sample_rate <= 0 ||
        frame->sample_rate > kMaxStreamRate)
        return false;
    if (channels == m_convChannels && frame->sample_rate == m_convRate && frame->format == m_convFormat) return true;
    // The stream may change its layout or rate mid-way: convert from what each frame is.
    AVChannelLayout inLayout{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inLayout, channels);
    else
        av_channel_layout_copy(&inLayout, &frame->ch_layout);
    AVChannelLayout outLayout{};
    av_channel_layout_default(&outLayout, kOutputChannels);
    bool passThrough = av_channel_layout_compare(&inLayout, &outLayout) == 0 && frame->format == kOutFormat &&
                       frame->sample_rate == m_outRate;
    bool ok = true;
    if (!passThrough) {
        if (!m_resampler) m_resampler = std::make_unique<CResampler>();
        ok = m_resampler->Init(outLayout, kOutFormat, m_outRate, inLayout, static_cast<AVSampleFormat>(frame->format),
                               frame->sample_rate);
    }
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (!ok) {
        m_convChannels = 0;
        return false;
    }
    m_convChannels = channels;
    m_convRate = frame->sample_rate;
    m_convFormat = frame->format;
    m_convPassThrough = passThrough;
    return true;
}

void CStreamDecoder::StoreFrame(AVFrame* frame) {
    if (frame->nb_samples <= 0) return;
    // A frame that cannot be converted is skipped, like undecodable bytes.
    if (!SetUpConversion(frame)) return;
    if (m_convPassThrough) {
        int size = av_samples_get_buffer_size(nullptr, kOutputChannels, frame->nb_samples, kOutFormat, 1);
        if (size > 0) QueuePcm(frame->data[0], static_cast<size_t>(size));
        return;
    }
    int size = 0;
    uint8_t** out = m_resampler->Convert(frame, frame->nb_samples, size);
    if (size > 0 && out && out[0]) QueuePcm(out[0], static_cast<size_t>(size));
}

void CStreamDecoder::QueuePcm(const uint8_t* data, size_t bytes) {
    // Behind PCM that already waits, nothing goes into the ring first: the order is kept.
    const size_t stored = IsWaitingForRoom() ? 0 : StorePcm(data, bytes);
    if (stored == bytes) return;
    try {
        m_pending.insert(m_pending.end(), data + stored, data + bytes);
    } catch (const std::bad_alloc&) {
        std::lock_guard<std::mutex> lock(m_chunkLock);
        m_dropped += bytes - stored;
    }
}

bool CStreamDecoder::StorePending() {
    if (IsWaitingForRoom())
        m_pendingDone += StorePcm(m_pending.data() + m_pendingDone, m_pending.size() - m_pendingDone);
    if (IsWaitingForRoom()) return false;
    // Cleared, not freed: the next wait reuses the block.
    m_pending.clear();
    m_pendingDone = 0;
    return true;
}

size_t CStreamDecoder::StorePcm(const uint8_t* data, size_t bytes) {
    std::lock_guard<std::mutex> lock(m_chunkLock);
    if (!m_chunkCount) return 0;
    const size_t chunkBytes = static_cast<size_t>(m_chunkBytes);
    size_t done = 0;
    while (done < bytes) {
        if (m_writeFill == chunkBytes) {
            size_t next = (m_writeChunk + 1) % m_chunkCount;
            if (next == m_readChunk) {
                // Full: the rest waits, and the consumer says when there is room again.
                m_wakeWanted = true;
                break;
            }
            m_writeChunk = next;
            m_writeFill = 0;
        }
        size_t n = std::min(bytes - done, chunkBytes - m_writeFill);
        std::memcpy(m_chunks.data() + m_writeChunk * chunkBytes + m_writeFill, data + done, n);
        m_writeFill += n;
        done += n;
    }
    if (!m_started && BytesToMs(QueuedBytesLocked()) > m_bufferTimeMs) m_started = true;
    return done;
}

bool CStreamDecoder::NextChunk(uint8_t* out) {
    bool taken = false, wake = false;
    {
        std::lock_guard<std::mutex> lock(m_chunkLock);
        taken = TakeChunkLocked(out);
        if (m_wakeWanted && FreeBytesLocked() >= m_wakeRoom) {
            m_wakeWanted = false;
            wake = true;
        }
    }
    if (wake && m_roomHandler) m_roomHandler();
    return taken;
}

bool CStreamDecoder::TakeChunkLocked(uint8_t* out) {
    if (!out || !m_chunkCount || (!m_started && !m_playOut)) return false;
    const size_t chunkBytes = static_cast<size_t>(m_chunkBytes);
    if (m_readChunk == m_writeChunk) {
        if (m_writeFill == 0) {
            m_started = false;
            return false;
        }
        // Only the chunk being written is left: it goes out whole, the rest silence.
        const uint8_t* chunk = m_chunks.data() + m_writeChunk * chunkBytes;
        std::memcpy(out, chunk, m_writeFill);
        std::memset(out + m_writeFill, 0, chunkBytes - m_writeFill);
        m_writeFill = 0;
        m_started = false;
        return true;
    }
    std::memcpy(out, m_chunks.data() + m_readChunk * chunkBytes, chunkBytes);
    m_readChunk = (m_readChunk + 1) % m_chunkCount;
    if (m_readChunk == m_writeChunk && m_writeFill == 0) m_started = false;
    return true;
}

uint64_t CStreamDecoder::QueuedBytesLocked() const {
    if (!m_chunkCount) return 0;
    size_t full = (m_writeChunk + m_chunkCount - m_readChunk) % m_chunkCount;
    return static_cast<uint64_t>(full) * static_cast<uint64_t>(m_chunkBytes) + m_writeFill;
}

uint64_t CStreamDecoder::FreeBytesLocked() const {
    if (!m_chunkCount) return 0;
    const size_t chunkBytes = static_cast<size_t>(m_chunkBytes);
    // Whole chunks between the write chunk and the read chunk, and the rest of the write chunk.
    const size_t chunks = (m_readChunk + m_chunkCount - m_writeChunk - 1) % m_chunkCount;
    return static_cast<uint64_t>(chunks) * chunkBytes + (chunkBytes - m_writeFill);
}

int64_t CStreamDecoder::BytesToMs(uint64_t bytes) const {
    const uint64_t frameBytes = static_cast<uint64_t>(kOutputChannels) * av_get_bytes_per_sample(kOutFormat);
    return static_cast<int64_t>(bytes / frameBytes * 1000 / static_cast<uint64_t>(std::max(m_outRate, 1)));
}

int64_t CStreamDecoder::BufferedMs() const {
    std::lock_guard<std::mutex> lock(m_chunkLock);
    return BytesToMs(QueuedBytesLocked());
}

bool CStreamDecoder::IsEmpty() const {
    std::lock_guard<std::mutex> lock(m_chunkLock);
    return QueuedBytesLocked() == 0;
}

bool CStreamDecoder::IsPlayedOut() const {
    std::lock_guard<std::mutex> lock(m_chunkLock);
    return m_playOut && QueuedBytesLocked() == 0;
}

bool CStreamDecoder::IsStarted() const {
    std::lock_guard<std::mutex> lock(m_chunkLock);
    return m_started;
}

uint64_t CStreamDecoder::DroppedBytes() const {
    std::lock_guard<std::mutex> lock(m_chunkLock);
    return m_dropped;
}
