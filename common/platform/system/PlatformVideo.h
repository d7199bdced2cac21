#pragma once
// Hardware video decoding devices of this platform, by FFmpeg device type name.
#include <string>
#include <vector>

// Device type names in order of preference; the software decoder is used when none works.
const std::vector<std::string>& VideoDeviceNames();
