#pragma once
// Sink for bytes that arrive from a transfer (response headers or body). Whoever makes one owns
// it (a request keeps its sinks by value or in a std::unique_ptr).
#include <cstddef>

class IWriteCallback {
public:
    virtual ~IWriteCallback() = default;
    // Takes size*count bytes; returns how many were taken. Fewer than offered makes the
    // transfer stop with a write error.
    virtual size_t Write(const void* data, size_t size, size_t count) = 0;
};
