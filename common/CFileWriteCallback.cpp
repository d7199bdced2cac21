/*
 * Forwards size × count bytes to its file object, returns 0 for an empty request or no file, and
 * deletes itself when its reference count reaches zero.
 */
#include "CFileWriteCallback.h"

#include "ICppFile.h"

long CFileWriteCallback::Release() {
    long n = --m_refs;
    if (n == 0) delete this;
    return n;
}

size_t CFileWriteCallback::Write(const void* data, size_t size, size_t count) {
    size_t n = size * count;
    if (n == 0 || m_file == nullptr) return 0;
    return m_file->Write(data, n);
}
