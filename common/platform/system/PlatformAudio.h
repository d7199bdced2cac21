#pragma once
// Audio drivers of this platform that the operator may choose, by SDL driver id.
#include <map>
#include <string>

// SDL driver id -> display name, ordered by id.
const std::map<std::string, std::string>& AudioDriverNames();
