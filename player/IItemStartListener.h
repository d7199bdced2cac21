#pragma once
// Told about every item a block starts, with the decoder that plays it; the
// playback tracker implements it to keep the history of what really played.
#include <cstdint>
#include <cstddef>

class CMediaItem;
class CFileDecoder;

class IItemStartListener {
public:
    // localStart and serverStart are Unix seconds (local clock, server clock).
    // Returns the number of records the listener now holds.
    virtual size_t OnItemStarted(const CMediaItem& item, CFileDecoder* decoder, int64_t localStart,
                                 int64_t serverStart, uint32_t blockSequenceId) = 0;

protected:
    virtual ~IItemStartListener() = default;
};
