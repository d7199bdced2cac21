#pragma once
// Owns one FFmpeg packet. Empty until Allocate; the packet is freed with its owner.
struct AVPacket;

class CAvPacket {
public:
    CAvPacket() = default;
    ~CAvPacket();
    CAvPacket(CAvPacket&& other) noexcept;
    CAvPacket& operator=(CAvPacket&& other) noexcept;
    CAvPacket(const CAvPacket&) = delete;
    CAvPacket& operator=(const CAvPacket&) = delete;

    // Frees a packet already held and allocates a new one; false when out of memory.
    bool Allocate();
    void Reset();
    // Drops the packet's data and keeps the packet for reuse.
    void Unref();
    // A new packet that takes over this one's data (this one is left blank); empty when out
    // of memory, and then this one keeps its data.
    CAvPacket TakeData();
    AVPacket* Get() const { return m_packet; }
    AVPacket* operator->() const { return m_packet; }
    explicit operator bool() const { return m_packet != nullptr; }

private:
    AVPacket* m_packet = nullptr;
};
