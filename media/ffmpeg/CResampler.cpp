/*
 * Converts audio through libswresample into one reused output buffer. Init sets up the context and
 * the array of plane pointers. Convert and Flush both go through Run, which grows the buffer to
 * the largest output so far and returns the planes with their byte size. The planes may be freed
 * by a later call that needs more room, by Init or by destruction.
 */
#include "ffmpeg/CResampler.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

CResampler::CResampler() = default;

CResampler::~CResampler() { Free(); }

void CResampler::Free() {
    swr_free(&m_swr);
    if (m_out) {
        av_freep(&m_out[0]);
        av_freep(&m_out);
    }
    m_capacity = 0;
}

bool CResampler::Init(const AVChannelLayout& outLayout, AVSampleFormat outFormat, int outRate,
                      const AVChannelLayout& inLayout, AVSampleFormat inFormat, int inRate) {
    Free();
    if (inRate < 4000 || outRate < 8000) return false;
    if (outLayout.nb_channels <= 0 || inLayout.nb_channels <= 0) return false;
    if (swr_alloc_set_opts2(&m_swr, const_cast<AVChannelLayout*>(&outLayout), outFormat, outRate,
                            const_cast<AVChannelLayout*>(&inLayout), inFormat, inRate, 0, nullptr) < 0 ||
        swr_init(m_swr) < 0) {
        swr_free(&m_swr);
        return false;
    }
    m_inRate = inRate;
    m_outRate = outRate;
    m_inChannels = inLayout.nb_channels;
    m_outChannels = outLayout.nb_channels;
    m_outFormat = outFormat;
    // Planar output needs one pointer per channel, while packed output needs a single pointer for
    // all channels.
    int planes = av_sample_fmt_is_planar(outFormat) ? m_outChannels : 1;
    m_out = static_cast<uint8_t**>(av_calloc(static_cast<size_t>(planes), sizeof(uint8_t*)));
    if (!m_out) {
        swr_free(&m_swr);
        return false;
    }
    return true;
}

uint8_t** CResampler::Run(const uint8_t** in, int samples, int& size) {
    size = 0;
    // The room covers the samples swr still holds plus the new input, scaled to the output rate
    // and rounded up. With no delay, 1024 samples from 44100 Hz to 48000 Hz need 1115.
    int capacity =
        static_cast<int>(av_rescale_rnd(swr_get_delay(m_swr, m_inRate) + samples, m_outRate, m_inRate, AV_ROUND_UP));
    if (capacity <= 0) return m_out;
    if (capacity > m_capacity) {
        // av_samples_alloc puts every plane in one block that starts at m_out[0], so freeing that
        // pointer frees all the planes.
        av_freep(&m_out[0]);
        if (av_samples_alloc(m_out, nullptr, m_outChannels, capacity, m_outFormat, 1) < 0) {
            m_capacity = 0;
            return m_out;
        }
        m_capacity = capacity;
    }
    int converted = swr_convert(m_swr, m_out, m_capacity, in, samples);
    if (converted > 0) size = av_samples_get_buffer_size(nullptr, m_outChannels, converted, m_outFormat, 1);
    return m_out;
}

uint8_t** CResampler::Convert(const AVFrame* frame, int samples, int& size) {
    size = 0;
    if (!m_swr || !frame || samples <= 0) return m_out;
    return Run(const_cast<const uint8_t**>(frame->extended_data), samples, size);
}

uint8_t** CResampler::Flush(int& size) {
    size = 0;
    if (!m_swr) return m_out;
    return Run(nullptr, 0, size);
}
