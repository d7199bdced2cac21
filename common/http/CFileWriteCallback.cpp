/*
 * Hands libcurl's size×count bytes to the file; nothing to write or no file returns 0.
 */
#include "http/CFileWriteCallback.h"

#include "file/ICppFile.h"

size_t CFileWriteCallback::Write(const void* data, size_t size, size_t count) {
    size_t n = size * count;
    if (n == 0 || m_file == nullptr) return 0;
    return m_file->Write(data, n);
}
