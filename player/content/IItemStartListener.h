#pragma once
// Told about every item a block starts, with the decoder that plays it; the
// playback tracker implements it to keep the history of what really played.
#include <cstddef>
#include <cstdint>
#include <memory>

class CMediaItem;
class CFileDecoder;

class IItemStartListener {
public:
    // localStart and serverStart are Unix seconds (local clock, server clock).
    // Returns the number of records the listener now holds. The listener may keep the decoder
    // (it reads the play position until the item ends).
    virtual size_t OnItemStarted(const CMediaItem& item, const std::shared_ptr<CFileDecoder>& decoder,
                                 int64_t localStart, int64_t serverStart, uint32_t blockSequenceId) = 0;

protected:
    virtual ~IItemStartListener() = default;
};
