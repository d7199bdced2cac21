#pragma once
// Registry keys below HKEY_LOCAL_MACHINE, as folders under <data folder>/registry/, values as
// files. Key paths use "\" separators; a ".." part is refused (123). Results are Win32 error
// codes (0 = success).
#include <cstdint>
#include <string>

uint32_t RegCreateKeyPath(const std::string& subKey);
uint32_t RegSetValueText(const std::string& subKey, const std::string& valueName, const std::string& value);
// 2 when the key does not exist.
uint32_t RegDeleteTree(const std::string& subKey);
