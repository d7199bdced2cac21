#pragma once
// Owns one FFmpeg demuxer input: the format context and, when the bytes come from the service
// itself (a scrambled file, a live stream), the custom read-only I/O context and its buffer.
// Closing frees the format context before the I/O context it reads through.
#include <cstdint>

struct AVFormatContext;
struct AVIOContext;
struct AVInputFormat;

class CAvFormatInput {
public:
    using ReadFn = int (*)(void* opaque, uint8_t* buffer, int size);
    using SeekFn = int64_t (*)(void* opaque, int64_t offset, int whence);
    // What AttachReader managed.
    enum class EIo { Attached, NoBuffer, NoContext };

    CAvFormatInput() = default;
    ~CAvFormatInput();
    CAvFormatInput(const CAvFormatInput&) = delete;
    CAvFormatInput& operator=(const CAvFormatInput&) = delete;

    // Allocates the format context (closing what was held); false when out of memory.
    bool Allocate();
    // Reads the input through `read` (and `seek`, may be null) over a buffer of `bufferSize`
    // bytes, with `opaque` passed to both. Needs Allocate first.
    EIo AttachReader(int bufferSize, void* opaque, ReadFn read, SeekFn seek);
    // Opens the container: `url` is null when a reader is attached; `format` may force the
    // demuxer. Only the demuxers and protocols in the two comma-separated lists are allowed.
    // Returns FFmpeg's result; on failure the format context is gone (a reader stays).
    int Open(const char* url, const AVInputFormat* format, const char* formatWhitelist, const char* protocolWhitelist);
    void Close();

    AVFormatContext* Get() const { return m_format; }
    AVFormatContext* operator->() const { return m_format; }
    // The custom I/O context, null without a reader.
    AVIOContext* Io() const { return m_io; }

private:
    AVFormatContext* m_format = nullptr;
    AVIOContext* m_io = nullptr;
};
