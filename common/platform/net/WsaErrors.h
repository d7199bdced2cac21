#pragma once
// Socket errors in Winsock numbers, so log lines read as they always did
// ("Failed to connect socket, errno = 10061").
#include <string>

// The Winsock code of an errno value (ENOMEM 8, EPIPE counts as a reset); -errno when unmapped.
int WsaErrorFromErrno(int error);
// The Winsock code of a getaddrinfo error (EAI_NONAME 11001 ... EAI_NODATA 11004).
int WsaErrorFromGai(int gaiError);
// WsaErrorFromErrno(errno).
int WsaLastError();
// The name of a Winsock error code ("WSAECONNREFUSED"), or its decimal text.
std::string WsaErrorName(int code);
