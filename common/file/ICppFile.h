#pragma once
// The file object the rest of the library reads and writes through (logs, downloads, media).
#include <cstddef>
#include <cstdint>
#include <string>

class ICppFile {
public:
    virtual std::string GetFileName() = 0;
    virtual uint32_t Tell() = 0;
    virtual uint32_t GetSize() = 0;
    virtual size_t Read(void* buffer, size_t n) = 0;
    virtual size_t Write(const void* buffer, size_t n) = 0;
    virtual bool Flush() = 0;
    virtual bool Close() = 0;
    virtual ~ICppFile() = default;
};
