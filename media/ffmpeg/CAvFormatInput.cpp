/*
 * Manages one FFmpeg demuxer input in the order Allocate, then AttachReader when the bytes come
 * through callbacks, then Open, which limits the allowed demuxers and protocols with two
 * whitelists. Close frees the format context before the I/O context it reads through.
 */
#include "ffmpeg/CAvFormatInput.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

CAvFormatInput::~CAvFormatInput() { Close(); }

void CAvFormatInput::Close() {
    // With custom I/O the format context leaves the I/O context to its owner.
    if (m_format) avformat_close_input(&m_format);
    if (m_io) {
        // The buffer is freed through the I/O context, because the context may hold a different
        // buffer from the one AttachReader allocated.
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
}

bool CAvFormatInput::Allocate() {
    Close();
    m_format = avformat_alloc_context();
    return m_format != nullptr;
}

CAvFormatInput::EIo CAvFormatInput::AttachReader(int bufferSize, void* opaque, ReadFn read, SeekFn seek) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(bufferSize)));
    if (!buffer) return EIo::NoBuffer;
    // With write flag 0 and no write callback, the context can only read.
    m_io = avio_alloc_context(buffer, bufferSize, 0, opaque, read, nullptr, seek);
    if (!m_io) {
        av_free(buffer);
        return EIo::NoContext;
    }
    m_format->pb = m_io;
    // The custom-I/O flag makes avformat_close_input leave m_io alone, which is why Close frees it
    // itself.
    m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    return EIo::Attached;
}

int CAvFormatInput::Open(const char* url, const AVInputFormat* format, const char* formatWhitelist,
                         const char* protocolWhitelist) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", formatWhitelist, 0);
    av_dict_set(&options, "protocol_whitelist", protocolWhitelist, 0);
    const int opened = avformat_open_input(&m_format, url, format, &options);
    av_dict_free(&options);
    return opened;
}
