#pragma once
// Sink that prints every record on the console (standard output).
#include "log/ILogRecorder.h"

class CConsoleLogSink : public ILogRecorder {
public:
    size_t Record(IRecordData* record) override;
};
