#include "platform/system/PlatformVideo.h"

const std::vector<std::string>& VideoDeviceNames() {
    // VA-API is the one decoding interface Linux drivers commonly offer.
    static const std::vector<std::string> names{"vaapi"};
    return names;
}
