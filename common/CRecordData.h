/*
 * Declares a record whose private destructor forces deletion through Release. Append grows the
 * text in place, and GetRefCount reads the count with acquire ordering.
 */
#pragma once
// Reference-counted record text; deletes itself when the last reference goes.
#include <atomic>
#include <string>

#include "IRecordData.h"

class CRecordData : public IRecordData {
public:
    explicit CRecordData(std::string text) : m_text(std::move(text)) {}
    long AddRef() override;
    long Release() override;
    size_t GetText(const char** text) override;

    long GetRefCount() const { return m_refs.load(std::memory_order_acquire); }
    void Append(const char* text, size_t n) { m_text.append(text, n); }

private:
    ~CRecordData() override = default;
    // Starts at 1 for the creator, who balances it with one Release.
    std::atomic<long> m_refs{1};
    std::string m_text;
};
