// The live stream decoder fed with outside bytes in pieces, as websocket messages bring them,
// and its frame and page finders on exact-size copies.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "decode/CStreamDecoder.h"
#include "ffmpeg/DecoderLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kFormats[] = {"mp3", "ogg", "aac", "wav", "flac"};
    static bool quiet = (SetDecoderLogLevel(EDecoderLogLevel::Quiet), true);
    (void)quiet;
    if (size < 2) return 0;
    {
        // Exact-size heap copies: a finder reading one byte too far trips ASan.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[size - 2]);
        if (size > 2) std::memcpy(copy.get(), data + 2, size - 2);
        for (size_t n : {size - 2, (size - 2) / 2, size_t(data[1] % 40) < size - 2 ? size_t(data[1] % 40) : size - 2}) {
            if (CStreamDecoder::FindLastMp3Frame(copy.get(), n) >= (n ? n : 1)) __builtin_trap();
            if (CStreamDecoder::FindLastOggPage(copy.get(), n) >= (n ? n : 1)) __builtin_trap();
            if (CStreamDecoder::FindLastAdtsFrame(copy.get(), n) >= (n ? n : 1)) __builtin_trap();
        }
    }
    // The first byte chooses the format, the second how the stream is cut into pieces. The
    // chunks are taken after each piece, and decoding goes on when the decoder says it has room
    // again, as the live socket does.
    CStreamDecoder decoder;
    if (!decoder.Open(44100, kFormats[data[0] % 5])) return 0;
    bool room = false;
    decoder.SetRoomHandler([&room] { room = true; });
    const size_t piece = 1 + static_cast<size_t>(data[1]) * 37;
    std::vector<uint8_t> chunk(static_cast<size_t>(decoder.ChunkBytes()));
    size_t received = 0;
    for (size_t at = 2; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        received += n;
        decoder.Feed(data + at, n, received > CStreamDecoder::kInputBlockSize || data[1] & 1);
        // The input ring grows for long Ogg pages, never beyond its limit.
        if (decoder.InputUsed() > decoder.InputRingSize() ||
            decoder.InputRingSize() > CStreamDecoder::kMaxInputRingSize)
            __builtin_trap();
        while (decoder.NextChunk(chunk.data())) {
        }
        if (room) {
            room = false;
            decoder.Decode();
        }
    }
    // After Stop the decoder finishes as its ring is emptied: whenever it is not done yet, it
    // waits for room, so its ring is full.
    decoder.Stop();
    for (;;) {
        while (decoder.NextChunk(chunk.data())) {
        }
        if (decoder.IsPlayedOut()) break;
        if (!decoder.IsWaitingForRoom()) __builtin_trap();
        decoder.Decode();
    }
    return 0;
}
