/*
 * Creates a record whose idle clock starts at its connect time.
 */
#include "CAITCPClientRecord.h"

CAITCPClientRecord::CAITCPClientRecord(int socket, uint32_t peerAddress, uint64_t now)
    : m_socket(socket), m_peerAddress(peerAddress), m_connectTime(now), m_lastActivity(now) {}
