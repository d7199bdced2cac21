#pragma once
// One row of the `updates` table in memory, and the installer states kept in its `status`.
#include <cstdint>
#include <string>

// Bit values, so that a set of states is a mask.
enum EUpdateStatus : int {
    UPDATE_AVAILABLE = 1,  // offered; downloading or waiting for permission to install
    UPDATE_STARTED = 2,    // installer running
    UPDATE_INSTALLED = 4,  // installer ended with 0; waiting for verification
    UPDATE_SUCCESS = 8,    // verified
    UPDATE_ERROR = 16,     // installation or verification failed; rollback pending
    UPDATE_FAILED = 32,    // rolled back, or could not start
    UPDATE_SKIP = 64,      // superseded by a newer offer before it was installed
};

struct UpdateRecord {
    int64_t id = 0;  // 0: no record
    int64_t timestamp = 0;
    std::string url;
    std::string hash;
    std::string version;
    std::string type;
    std::string filename;
    std::string backuppath;
    int status = 0;

    bool IsEmpty() const { return id == 0; }
};
