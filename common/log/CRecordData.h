#pragma once
// The text of one log record. The copies of the log statement's message share it through
// std::shared_ptr; the sinks only read it while they record it. A record keeps at most its
// line limit: what goes past it is only counted, and the finished line says how long it was.
#include <string>

#include "log/IRecordData.h"

class CRecordData final : public IRecordData {
public:
    // `limit` 0: no limit.
    explicit CRecordData(std::string text, size_t limit = 0);
    size_t GetText(const char** text) override;

    void Append(const char* text, size_t n);
    // Ends the line with `end` ("\r\n"); a line that passed the limit is cut first, at a
    // character boundary, and told so with its whole length.
    void Finish(const char* end);

private:
    std::string m_text;
    size_t m_limit;
    size_t m_length;  // every byte given, kept or not
};
