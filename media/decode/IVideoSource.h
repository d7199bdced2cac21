#pragma once
// A source of decoded pictures for the video window's render thread. The file decoder
// implements it for files with a video stream.
#include <cstdint>

class IVideoSource {
public:
    // The first frame has been delivered.
    virtual bool IsVideoStarted() = 0;
    // No more frames will come.
    virtual bool IsVideoFinished() = 0;
    // When a new frame is due: true with a planar YUV 4:2:0 picture (valid until the next
    // call) and its first plane's pitch and size. `waitMs` is how long the caller may wait
    // before asking again.
    virtual bool GetFrame(const uint8_t*& pixels, int& pitch, int& width, int& height, int& waitMs) = 0;

protected:
    ~IVideoSource() = default;
};
