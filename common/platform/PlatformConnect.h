#pragma once
// Outgoing TCP connections for the polled clients: a non-blocking, close-on-exec socket whose
// connect finishes later (watch it for writability, then read SocketPendingError).
#include <cstdint>
#include <string>

// Resolves `host` to one IPv4 address (a dotted quad at once; a name through the system
// resolver, which may block briefly, so only configured local names belong here). False with
// *wsaError set (11001 for an unknown name) when it cannot.
bool ResolveIPv4Address(const std::string& host, uint32_t* hostOrder, int* wsaError);

// Starts connecting to the host-order address and port. Returns the descriptor, with *wsaError 0
// when the connection was made at once or 10035 when it is still in progress; -1 with *wsaError
// set when it failed at once.
int SocketConnectStart(uint32_t hostOrderAddress, uint16_t port, int* wsaError);
