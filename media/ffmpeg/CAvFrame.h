#pragma once
// Owns one FFmpeg frame. Empty until Allocate; the frame is freed with its owner.
struct AVFrame;

class CAvFrame {
public:
    CAvFrame() = default;
    ~CAvFrame();
    CAvFrame(CAvFrame&& other) noexcept;
    CAvFrame& operator=(CAvFrame&& other) noexcept;
    CAvFrame(const CAvFrame&) = delete;
    CAvFrame& operator=(const CAvFrame&) = delete;

    // Frees a frame already held and allocates a new one; false when out of memory.
    bool Allocate();
    void Reset();
    // Drops the frame's data and keeps the frame for reuse.
    void Unref();
    AVFrame* Get() const { return m_frame; }
    AVFrame* operator->() const { return m_frame; }
    explicit operator bool() const { return m_frame != nullptr; }

private:
    AVFrame* m_frame = nullptr;
};
