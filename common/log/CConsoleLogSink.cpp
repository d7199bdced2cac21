#include "log/CConsoleLogSink.h"

#include <cstdio>
#include <cstring>

size_t CConsoleLogSink::Record(IRecordData* record) {
    if (!record) return 0;
    const char* text = nullptr;
    size_t n = record->GetText(&text);
    // Printed as a C string, like the "%s" of the original console output.
    n = strnlen(text, n);
    size_t written = fwrite(text, 1, n, stdout);
    fflush(stdout);
    return written;
}
