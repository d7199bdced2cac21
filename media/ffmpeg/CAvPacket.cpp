/*
 * Owns one AVPacket pointer and can only be moved, as the frame wrapper does. TakeData moves a
 * packet's payload into a newly allocated owner.
 */
#include "ffmpeg/CAvPacket.h"

extern "C" {
#include <libavcodec/packet.h>
}

#include <utility>

CAvPacket::~CAvPacket() { Reset(); }

CAvPacket::CAvPacket(CAvPacket&& other) noexcept : m_packet(std::exchange(other.m_packet, nullptr)) {}

CAvPacket& CAvPacket::operator=(CAvPacket&& other) noexcept {
    if (this != &other) {
        Reset();
        m_packet = std::exchange(other.m_packet, nullptr);
    }
    return *this;
}

bool CAvPacket::Allocate() {
    Reset();
    m_packet = av_packet_alloc();
    return m_packet != nullptr;
}

void CAvPacket::Reset() { av_packet_free(&m_packet); }

void CAvPacket::Unref() {
    if (m_packet) av_packet_unref(m_packet);
}

CAvPacket CAvPacket::TakeData() {
    CAvPacket taken;
    // av_packet_move_ref leaves the source blank but still allocated, so this owner can be reused
    // for the next read.
    if (m_packet && taken.Allocate()) av_packet_move_ref(taken.m_packet, m_packet);
    return taken;
}
