#pragma once
// The small text files the service manager, the event log and the registry keep under the data
// folder: one "key=value" line per field, values escaped so that a line break or a tab in a
// value never splits a line. Files are replaced whole (temporary name + rename), so a reader
// never sees half a file, and whatever a hand-edited or cut-off file holds reads without error.
// Failures map to Win32 error codes, so results and log lines read the same as on Windows.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorGenFailure = 31;

typedef std::map<std::string, std::string> TFields;

// "\" "\n" "\r" "\t" become "\\" "\n" "\r" "\t" as two characters each; Unescape reverses it
// and takes any other escaped character as itself.
std::string Escape(const std::string& text);
std::string Unescape(const std::string& text);

// False when the file cannot be opened; a read error ends the text where it happened.
bool ReadWholeFile(const std::string& path, std::string& text);
// Writes to a temporary name beside `path` with `mode`, then renames; nothing is left behind
// on failure (errno tells why).
bool WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode);

// Lines without "=" are skipped; a later line wins over an earlier one with the same key.
bool ReadFields(const std::string& path, TFields& fields);
std::string FormatFields(const TFields& fields);
// A missing field or one that is not a plain (optionally negative) decimal number reads as 0;
// a negative number reads as its two's complement.
uint64_t FieldNumber(const TFields& fields, const char* key);
// "" for a missing field.
std::string FieldText(const TFields& fields, const char* key);

// Record and value names become file names: no separators, no "..", no control characters.
bool IsSafeName(const std::string& name);
// ENOENT 2, EACCES and EPERM 5, anything else 31.
uint32_t ErrnoToWin32(int err);
