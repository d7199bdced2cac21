// The HTTP message parser of the local web socket and test peers, fed in two pieces.
#include <cstdint>
#include <string>

#include "http/CHttpMessage.h"
#include "http/CHttpParser.h"

namespace {
bool OnMessage(void*, CHttpMessage*) { return true; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses where the bytes are cut, as two reads from a socket would.
    const size_t cut = data[0] % size;
    CHttpParser parser(1 << 20, 1 << 16, &OnMessage, nullptr);
    if (parser.Feed(data + 1, cut > 0 ? cut - 1 : 0)) parser.Feed(data + cut, size - cut);
    return 0;
}
