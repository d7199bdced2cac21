#pragma once
// Writes what a transfer delivers to a file object (plain or scrambled).
#include "http/IWriteCallback.h"

class ICppFile;

class CFileWriteCallback : public IWriteCallback {
public:
    explicit CFileWriteCallback(ICppFile* file) : m_file(file) {}
    ~CFileWriteCallback() override = default;

    // The file's own Write: a scrambling file scrambles a copy, never the caller's buffer
    // (libcurl owns it). A short write makes libcurl stop the transfer.
    size_t Write(const void* data, size_t size, size_t count) override;

private:
    ICppFile* m_file;  // not owned
};
