#pragma once
// A C-library stream opened by a UTF-8 path.
#include <cstdio>

#include "file/ICppFile.h"

class CppFile : public ICppFile {
public:
    CppFile() = default;
    CppFile(const CppFile&) = delete;
    CppFile& operator=(const CppFile&) = delete;
    ~CppFile() override;

    // Closes the file first, then opens `path` with the C-library `mode` ("rb", "w+b", "ab").
    bool Open(const std::string& path, const char* mode);
    bool IsOpen() const { return m_file != nullptr; }

    std::string GetFileName() override;
    uint32_t Tell() override;
    uint32_t GetSize() override;
    size_t Read(void* buffer, size_t n) override;
    size_t Write(const void* buffer, size_t n) override;
    bool Flush() override;
    bool Close() override;

protected:
    // The full 64-bit stream position (the 32-bit `Tell` is what the interface reports).
    bool TellFull(uint64_t& position);
    bool SeekFull(uint64_t position);
    // Closes without going through the virtual `Close` (safe in destructors).
    bool CloseStream();

private:
    FILE* m_file = nullptr;
    std::string m_path;
};
