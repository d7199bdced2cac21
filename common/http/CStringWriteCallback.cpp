/*
 * Appends each chunk to the target text; a chunk that would pass the limit is refused whole and
 * flags overflow.
 */
#include "http/CStringWriteCallback.h"

size_t CStringWriteCallback::Write(const void* data, size_t size, size_t count) {
    size_t n = size * count;
    if (n == 0) return 0;
    if (m_target == nullptr) return n;
    if (m_target->size() + n > m_limit) {
        m_overflowed = true;
        return 0;
    }
    m_target->append(static_cast<const char*>(data), n);
    return n;
}
