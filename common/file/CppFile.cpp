/*
 * Wraps a FILE* opened through OpenFileUtf8. TellFull and SeekFull work with 64-bit positions
 * through ftello/fseeko, and the 32-bit Tell and GetSize build on them. The path is kept only
 * while the stream is open.
 */
#include "file/CppFile.h"

#include <cstdint>

#include "platform/fs/PlatformFiles.h"

CppFile::~CppFile() { CloseStream(); }

bool CppFile::Open(const std::string& path, const char* mode) {
    Close();
    m_file = OpenFileUtf8(path, mode ? mode : "");
    // The path is recorded only on success; Close has already cleared the previous one.
    if (m_file) m_path = path;
    return m_file != nullptr;
}

std::string CppFile::GetFileName() { return m_path; }

bool CppFile::TellFull(uint64_t& position) {
    if (!m_file) return false;
    off_t pos = ftello(m_file);
    if (pos < 0) return false;
    position = static_cast<uint64_t>(pos);
    return true;
}

bool CppFile::SeekFull(uint64_t position) {
    // off_t is signed, so positions above INT64_MAX cannot be passed to fseeko.
    if (!m_file || position > static_cast<uint64_t>(INT64_MAX)) return false;
    return fseeko(m_file, static_cast<off_t>(position), SEEK_SET) == 0;
}

uint32_t CppFile::Tell() {
    uint64_t pos = 0;
    if (!TellFull(pos)) return 0;
    // Only the low 32 bits are kept: position 4294967301 (2^32 + 5) returns 5.
    return static_cast<uint32_t>(pos);
}

uint32_t CppFile::GetSize() {
    uint64_t here = 0;
    if (!TellFull(here)) return 0;
    // GetSize seeks to the end to read the size, then seeks back to the saved position.
    if (fseeko(m_file, 0, SEEK_END) != 0) return 0;
    off_t end = ftello(m_file);
    fseeko(m_file, static_cast<off_t>(here), SEEK_SET);
    return end < 0 ? 0 : static_cast<uint32_t>(end);
}

size_t CppFile::Read(void* buffer, size_t n) {
    // A closed stream, a null buffer or a zero count returns 0 without touching the stream.
    if (!m_file || !buffer || n == 0) return 0;
    return fread(buffer, 1, n, m_file);
}

size_t CppFile::Write(const void* buffer, size_t n) {
    if (!m_file || !buffer || n == 0) return 0;
    return fwrite(buffer, 1, n, m_file);
}

bool CppFile::Flush() {
    // With nothing open there is nothing to flush, which counts as success.
    if (!m_file) return true;
    return fflush(m_file) == 0;
}

bool CppFile::Close() { return CloseStream(); }

bool CppFile::CloseStream() {
    m_path.clear();
    if (!m_file) return true;
    // Even when fclose fails, the stream is no longer usable, so the pointer is cleared either
    // way.
    bool ok = fclose(m_file) == 0;
    m_file = nullptr;
    return ok;
}
