#pragma once
// Decodes a live stream of encoded audio that arrives in pieces of any size (websocket
// messages) into PCM chunks of 1152 stereo 16-bit samples for the mixer.
//
// The bytes wait in a 32 KiB input buffer that FFmpeg reads through a custom read-only I/O
// context. For MP3 and Ogg FFmpeg is only ever handed whole frames or pages: what follows the
// start of the last frame or page that has arrived stays behind until the next piece shows it
// complete, so a piece cut in the middle of a frame never turns into a decoding error or a gap.
// Ogg pages are walked by their lengths, so a page is handed on as soon as its last byte is
// there, and never before. ADTS (AAC) is cut like MP3; raw PCM (WAV) keeps its sample alignment
// across pieces.
//
// Nothing decoded is dropped: when the chunk ring has no room for what a packet decodes to,
// the rest waits in the decoder and decoding pauses, leaving the following bytes in the input
// (whose owner then holds back what does not fit). Once the consumer has taken a quarter of the
// ring, the room handler tells the owner, which calls Decode to go on.
//
// Threads: Open, Feed, Decode, Stop, CloseInput and IsWaitingForRoom run on the owner's thread
// (the main loop); NextChunk, BufferedMs, IsEmpty and IsPlayedOut may run on any thread (the
// mixer's). Only the chunk ring is shared: it has a lock of its own that is held while chunks
// are stored or taken, never while FFmpeg decodes, so the audio callback is not kept waiting by
// a Feed. The room handler runs on the consumer's thread, inside NextChunk (without the chunk
// lock): it must only wake the owner.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ffmpeg/CAvCodecContext.h"
#include "ffmpeg/CAvFormatInput.h"
#include "ffmpeg/CAvFrame.h"
#include "ffmpeg/CAvPacket.h"

struct AVFrame;
struct AVPacket;
class CResampler;

class CStreamDecoder {
public:
    static constexpr size_t kInputRingSize = 32768;
    // An Ogg page holds at most 65307 bytes: the ring grows to hold two of the largest pages
    // seen (a 1 s page at 320 kbit/s is 40 KB), never beyond this.
    static constexpr size_t kMaxInputRingSize = 2 * 65536;
    // The I/O block FFmpeg reads at a time; the owner starts decoding once more than this arrived.
    static constexpr int kInputBlockSize = 4096;
    static constexpr int kChunkSamples = 1152;
    static constexpr int kOutputChannels = 2;

    CStreamDecoder();
    virtual ~CStreamDecoder();
    CStreamDecoder(const CStreamDecoder&) = delete;
    CStreamDecoder& operator=(const CStreamDecoder&) = delete;

    // Prepares for a stream of the given FFmpeg input format, decoded to stereo signed 16-bit
    // interleaved samples at `sampleRate`. Only the audio stream formats of AllowedFormat are
    // accepted. Playback waits until more than 1000 ms are buffered.
    bool Open(int sampleRate, const std::string& formatName);
    // Stores a piece of the stream; false when it does not fit the input ring (refused whole),
    // when the decoder is stopped, or when the input could not be opened. With `ready` the input
    // is opened if needed and what has arrived is decoded, as far as the chunk ring has room. A
    // failed open keeps the bytes, so that the next ready Feed probes them again; when the piece
    // did not fit either, the decoder stops.
    bool Feed(const uint8_t* data, size_t length, bool ready);
    // Stores what waits for room first, then decodes the packets that the input holds until the
    // chunk ring is full; false when the input is not open. After Stop it goes on to the end.
    bool Decode();
    // Decoded PCM waits for room in the chunk ring: decoding is paused, and bytes fed meanwhile
    // only fill the input. The room handler calls once the consumer has made room.
    bool IsWaitingForRoom() const { return m_pendingDone < m_pending.size(); }
    // Called on the consumer's thread, from NextChunk, when the decoder waits for room and a
    // quarter of the chunk ring has become free. Set it before chunks are taken.
    void SetRoomHandler(std::function<void()> handler) { m_roomHandler = std::move(handler); }
    void CloseInput();
    // No more bytes will come: what the input still holds is decoded (a frame left incomplete is
    // dropped), the decoder and resampler give up what they keep, and once all of it is in the
    // chunk ring the chunks play out without waiting for the buffer time. When the ring has no
    // room for all of it, Decode goes on with the rest as the consumer makes room. Later pieces
    // are refused.
    void Stop();
    bool IsStopped() const { return m_stopped; }
    bool IsInputOpen() const { return m_inputOpen; }

    // Copies the next chunk (ChunkBytes) into `out`; false while playback has not started
    // (less than the buffer time collected) or nothing is left. When only a partly filled chunk
    // remains it is handed out padded with silence, and playback waits for the buffer time
    // again.
    bool NextChunk(uint8_t* out);
    int ChunkBytes() const { return m_chunkBytes; }
    int64_t BufferedMs() const;
    // No PCM is waiting in the chunk ring.
    bool IsEmpty() const;
    // Stopped, everything that arrived decoded, and every chunk taken: the stream is over.
    bool IsPlayedOut() const;
    bool IsStarted() const;
    int64_t GetBufferTimeMs() const { return m_bufferTimeMs; }
    int GetSampleRate() const { return m_outRate; }
    const std::string& GetFormatName() const { return m_formatName; }
    // Bytes waiting in the input ring, and all bytes handed to FFmpeg so far.
    size_t InputUsed() const { return m_inEnd - m_inBegin; }
    // Bytes the input ring takes now (a longer piece is refused whole).
    size_t InputRoom() const { return m_input.size() - (m_inEnd - m_inBegin); }
    uint64_t TotalRead() const { return m_totalRead; }
    // PCM bytes lost for want of memory to keep them while the chunk ring was full.
    uint64_t DroppedBytes() const;

    // The FFmpeg demuxer name for an allowed stream format name ("adts" reads as "aac"), or
    // null: only plain audio stream formats, never one that could open other files or URLs.
    static const char* AllowedFormat(const std::string& name);
    // Offset of the last MPEG audio Layer III frame header in bytes[0, n), found by walking
    // from frame to frame; 0 when there is none.
    static size_t FindLastMp3Frame(const uint8_t* bytes, size_t n);
    // Offset of the last ADTS (AAC) frame header in bytes[0, n), walking from frame to frame;
    // 0 when there is none.
    static size_t FindLastAdtsFrame(const uint8_t* bytes, size_t n);
    // Offset of the last Ogg page start ("OggS") in bytes[0, n); 0 when there is none.
    static size_t FindLastOggPage(const uint8_t* bytes, size_t n);
    // The length of the Ogg page whose header starts bytes[0, n); 0 while its header and
    // segment table have not all arrived.
    static size_t OggPageSize(const uint8_t* bytes, size_t n);
    // The input ring's size now.
    size_t InputRingSize() const { return m_input.size(); }

private:
    enum class Cut { None, Mp3, Ogg, Adts };

    static int ReadInput(void* opaque, uint8_t* buffer, int size);
    int ReadInput(uint8_t* buffer, int size);
    bool WriteInput(const uint8_t* data, size_t length);
    void UpdateReadableLimit();
    void UpdateOggLimit();
    // Makes the input ring hold two Ogg pages of `page` bytes (at most kMaxInputRingSize).
    void FitOggPage(size_t page);
    bool OpenInput();
    bool SetUpConversion(const AVFrame* frame);
    void DecodePacket(AVPacket* packet);
    void StoreFrame(AVFrame* frame);
    // Into the chunk ring as far as it has room, the rest into m_pending.
    void QueuePcm(const uint8_t* data, size_t bytes);
    // Moves what m_pending holds into the chunk ring; false while some of it still waits.
    bool StorePending();
    // Stores as much as the chunk ring takes; returns the bytes stored.
    size_t StorePcm(const uint8_t* data, size_t bytes);
    bool AllocateChunks();
    void DrainDecoder();
    int64_t BytesToMs(uint64_t bytes) const;
    bool TakeChunkLocked(uint8_t* out);
    uint64_t QueuedBytesLocked() const;
    uint64_t FreeBytesLocked() const;

    // Input ring: a linear buffer whose waiting bytes are moved to the front when a piece
    // would not fit behind them. Bytes before m_inLimit are whole frames or pages. m_inScan is
    // where the search for frames or pages goes on (for Ogg: the first page not yet whole).
    std::vector<uint8_t> m_input;
    size_t m_inBegin = 0;
    size_t m_inEnd = 0;
    size_t m_inLimit = 0;
    size_t m_inScan = 0;
    // The longest Ogg page seen so far.
    size_t m_largestPage = 0;
    // Bytes after m_inScan already searched for an Ogg capture pattern, in vain.
    size_t m_oggSearched = 0;
    // The readable limit at the last failed open: the next try waits for more readable bytes.
    size_t m_failedOpenLimit = ~size_t(0);
    uint64_t m_totalRead = 0;
    Cut m_cut = Cut::None;

    CAvFormatInput m_format;
    CAvCodecContext m_codec;
    CAvFrame m_frame;
    CAvPacket m_packet;
    int m_audioStream = -1;
    // Raw PCM streams: a packet cut short by the end of what has arrived is completed by the
    // next one, so that samples stay aligned.
    int m_pcmAlign = 0;
    std::vector<uint8_t> m_pcmCarry;
    CAvPacket m_alignedPacket;
    std::unique_ptr<CResampler> m_resampler;
    // What the resampler was set up for (channels 0: not set up).
    int m_convChannels = 0;
    int m_convRate = 0;
    int m_convFormat = -1;
    bool m_convPassThrough = false;

    // Decoded PCM that the chunk ring had no room for, from m_pendingDone on.
    std::vector<uint8_t> m_pending;
    size_t m_pendingDone = 0;
    // Stopped, and the codec and the resampler have given up what they kept.
    bool m_drained = false;
    std::function<void()> m_roomHandler;

    int m_outRate = 44100;
    std::string m_formatName;
    int64_t m_bufferTimeMs = 200;
    bool m_inputOpen = false;
    bool m_stopped = false;

    // Chunk ring, shared with the consumer under m_chunkLock.
    mutable std::mutex m_chunkLock;
    std::vector<uint8_t> m_chunks;
    int m_chunkBytes = 0;
    size_t m_chunkCount = 0;
    size_t m_readChunk = 0;
    size_t m_writeChunk = 0;
    size_t m_writeFill = 0;
    bool m_started = false;
    // Everything is in the ring: it plays out without waiting for the buffer time.
    bool m_playOut = false;
    // The decoder waits for room: NextChunk calls the room handler once m_wakeRoom bytes are free.
    bool m_wakeWanted = false;
    size_t m_wakeRoom = 0;
    uint64_t m_dropped = 0;
};
