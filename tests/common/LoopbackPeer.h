#pragma once
// The loopback peer is one of the shared test helpers; this name stays for the benchmarks that
// include it from here.
#include "../support/LoopbackPeer.h"
