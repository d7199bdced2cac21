#pragma once
// Converts decoded audio frames to the mixer's layout, sample format and rate.
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstdint>

class CResampler {
public:
    CResampler();
    ~CResampler();
    CResampler(const CResampler&) = delete;
    CResampler& operator=(const CResampler&) = delete;

    bool Init(const AVChannelLayout& outLayout, AVSampleFormat outFormat, int outRate, const AVChannelLayout& inLayout,
              AVSampleFormat inFormat, int inRate);
    // Converts `samples` samples of the frame; returns the output planes and their byte size.
    uint8_t** Convert(const AVFrame* frame, int samples, int& size);
    // Takes out what the resampler still holds at the end of the input.
    uint8_t** Flush(int& size);
    int InputChannels() const { return m_inChannels; }

private:
    void Free();
    uint8_t** Run(const uint8_t** in, int samples, int& size);

    SwrContext* m_swr = nullptr;
    uint8_t** m_out = nullptr;
    int m_capacity = 0;
    int m_inRate = 0;
    int m_outRate = 0;
    int m_inChannels = 0;
    int m_outChannels = 0;
    AVSampleFormat m_outFormat = AV_SAMPLE_FMT_NONE;
};
