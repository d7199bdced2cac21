#pragma once
// The machine id: the processor-architecture number (Windows numbering: 9 x86-64, 12 ARM64)
// followed directly by the decimal id of the file system that holds the executable.
#include <string>

// The architecture number of this build's processor.
unsigned GetArchitectureNumber();
// "9" + statvfs f_fsid of the executable's file system; the architecture number alone when
// the file system cannot be queried or reports id 0.
std::string GetMachineId();
