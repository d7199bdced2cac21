#pragma once
// A log sink: takes finished records (prefix, message and "\r\n").
#include "log/IRecordData.h"

class ILogRecorder {
public:
    // Returns the number of bytes taken.
    virtual size_t Record(IRecordData* record) = 0;

protected:
    virtual ~ILogRecorder() = default;
};
