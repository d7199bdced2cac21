#pragma once
// Appends what a transfer delivers to a caller's text, up to a limit.
#include <string>

#include "http/IWriteCallback.h"

class CStringWriteCallback : public IWriteCallback {
public:
    // Texts are capped so that an endless header block or body cannot eat the memory.
    static constexpr size_t kDefaultLimit = size_t(64) << 20;

    explicit CStringWriteCallback(std::string* target, size_t limit = kDefaultLimit)
        : m_target(target), m_limit(limit) {}
    ~CStringWriteCallback() override = default;

    size_t Write(const void* data, size_t size, size_t count) override;

    // True once a chunk was refused because the text would have passed the limit.
    bool Overflowed() const { return m_overflowed; }
    void ResetOverflow() { m_overflowed = false; }
    size_t Limit() const { return m_limit; }

private:
    std::string* m_target;
    size_t m_limit;
    bool m_overflowed = false;
};
