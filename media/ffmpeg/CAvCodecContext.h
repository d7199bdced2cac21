#pragma once
// Owns one FFmpeg decoder context, opened by the single sequence every decoder of the
// service uses: find the decoder, allocate the context, copy the stream's parameters, open.
#include <functional>

struct AVCodec;
struct AVCodecContext;
struct AVCodecParameters;

class CAvCodecContext {
public:
    // Which step of Open failed, so that each caller logs it in its own words.
    enum class EOpen { Opened, NoDecoder, NoContext, BadParameters, OpenFailed };
    // Runs after the parameters are copied and before the codec opens (e.g. to attach a device).
    using BeforeOpen = std::function<void(AVCodecContext* context, const AVCodec* codec)>;

    CAvCodecContext() = default;
    ~CAvCodecContext();
    CAvCodecContext(const CAvCodecContext&) = delete;
    CAvCodecContext& operator=(const CAvCodecContext&) = delete;

    // Opens the decoder of `codecId` (an AVCodecID) for a stream with `params`. A context held
    // before is freed first; on failure nothing is held.
    EOpen Open(const AVCodecParameters* params, int codecId, const BeforeOpen& beforeOpen = nullptr);
    void Reset();
    // The decoder Open found (also when a later step failed); null when none was found.
    const AVCodec* Decoder() const { return m_decoder; }
    AVCodecContext* Get() const { return m_context; }
    AVCodecContext* operator->() const { return m_context; }
    explicit operator bool() const { return m_context != nullptr; }

private:
    AVCodecContext* m_context = nullptr;
    const AVCodec* m_decoder = nullptr;
};
