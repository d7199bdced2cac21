#pragma once
// PCM source pulled by the mixer in the audio callback. Implemented by the file
// decoder and by the live stream. Read never blocks.
#include <cstdint>

class IDataReader {
public:
    virtual long AddRef() = 0;
    // At zero the source stops and is freed (a file decoder defers the free).
    virtual long Release() = 0;
    // No more PCM will come.
    virtual bool IsFinished() = 0;
    // Copies up to len bytes of PCM in the output format; may return fewer, 0 when none is ready.
    virtual int32_t Read(uint8_t* buffer, int32_t len) = 0;
    // Asks the source to stop producing.
    virtual void Stop() = 0;

protected:
    ~IDataReader() = default;
};
