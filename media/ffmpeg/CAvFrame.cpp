/*
 * Owns one AVFrame pointer and can only be moved. A move empties the source, and move assignment
 * frees the target's frame first.
 */
#include "ffmpeg/CAvFrame.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <utility>

CAvFrame::~CAvFrame() { Reset(); }

CAvFrame::CAvFrame(CAvFrame&& other) noexcept : m_frame(std::exchange(other.m_frame, nullptr)) {}

CAvFrame& CAvFrame::operator=(CAvFrame&& other) noexcept {
    if (this != &other) {
        Reset();
        m_frame = std::exchange(other.m_frame, nullptr);
    }
    return *this;
}

bool CAvFrame::Allocate() {
    Reset();
    m_frame = av_frame_alloc();
    return m_frame != nullptr;
}

// av_frame_free accepts null and sets the pointer to null, so Reset can be called again.
void CAvFrame::Reset() { av_frame_free(&m_frame); }

void CAvFrame::Unref() {
    if (m_frame) av_frame_unref(m_frame);
}
