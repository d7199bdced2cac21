#pragma once
// The text of one log record, lent by the logger to each sink for the time of its Record call.
#include <cstddef>

class IRecordData {
public:
    // The text length; `text`, when given, receives the address of the text.
    virtual size_t GetText(const char** text) = 0;

protected:
    virtual ~IRecordData() = default;
};
