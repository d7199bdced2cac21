#pragma once
// A PCM source that counts its own references: the live stream, whose owner and the mixer
// share it. The mixer takes a reference while the source is queued and gives it back on the
// thread that changes its channels (the main loop), never on the audio thread.
#include "sound/IPcmSource.h"

class IDataReader : public IPcmSource {
public:
    virtual long AddRef() = 0;
    // At zero the source is freed.
    virtual long Release() = 0;

protected:
    ~IDataReader() = default;
};
