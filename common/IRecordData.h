#pragma once
// The text of one log record, shared by reference between the logger and its sinks.
#include <cstddef>

class IRecordData {
public:
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    // The text length; `text`, when given, receives the address of the text.
    virtual size_t GetText(const char** text) = 0;

protected:
    virtual ~IRecordData() = default;
};
