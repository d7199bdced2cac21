#pragma once
// Sink for bytes that arrive from a transfer (response headers or body).
#include <cstddef>

class IWriteCallback {
public:
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    // Takes size*count bytes; returns how many were taken. Fewer than offered makes the
    // transfer stop with a write error.
    virtual size_t Write(const void* data, size_t size, size_t count) = 0;

protected:
    virtual ~IWriteCallback() = default;
};
