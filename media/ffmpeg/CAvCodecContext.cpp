/*
 * Opens and frees one FFmpeg decoder context. Open always begins with Reset, so opening again
 * drops the old context, and every failing step frees the context it has allocated.
 */
#include "ffmpeg/CAvCodecContext.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

CAvCodecContext::~CAvCodecContext() { Reset(); }

void CAvCodecContext::Reset() {
    avcodec_free_context(&m_context);
    m_decoder = nullptr;
}

CAvCodecContext::EOpen CAvCodecContext::Open(const AVCodecParameters* params, int codecId,
                                             const BeforeOpen& beforeOpen) {
    Reset();
    m_decoder = avcodec_find_decoder(static_cast<AVCodecID>(codecId));
    if (!m_decoder) return EOpen::NoDecoder;
    m_context = avcodec_alloc_context3(m_decoder);
    if (!m_context) return EOpen::NoContext;
    if (avcodec_parameters_to_context(m_context, params) < 0) {
        avcodec_free_context(&m_context);
        return EOpen::BadParameters;
    }
    // The hook sees a context that already holds the stream's parameters, so whatever it sets,
    // such as a device, is in place when avcodec_open2 reads it.
    if (beforeOpen) beforeOpen(m_context, m_decoder);
    if (avcodec_open2(m_context, m_decoder, nullptr) < 0) {
        avcodec_free_context(&m_context);
        return EOpen::OpenFailed;
    }
    return EOpen::Opened;
}
