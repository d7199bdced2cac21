#pragma once
// PCM source pulled by the mixer in the audio callback. Implemented by the file decoder
// and, through IDataReader, by the live stream. Read never blocks.
#include <cstdint>

class IPcmSource {
public:
    // No more PCM will come.
    virtual bool IsFinished() = 0;
    // Copies up to len bytes of PCM in the output format; may return fewer, 0 when none is ready.
    virtual int32_t Read(uint8_t* buffer, int32_t len) = 0;
    // Asks the source to stop producing.
    virtual void Stop() = 0;

protected:
    ~IPcmSource() = default;
};
