#pragma once
// The texts that identify this machine, program and system to the content server.
#include <string>

// MD5 hex of the fixed salt followed by the machine id; "" without a machine id.
std::string GetHardwareHash();
// The program version, four dotted numbers.
std::string GetProgramVersion();
