#pragma once
// A storage.db that SQLite found damaged (corrupt pages, or not a database at all). It is
// never deleted: it is moved aside under a dated name beside the new one, where an operator
// can still look into it, and what can still be read of its unsent playback history is taken
// from it. Everything else it held comes from the server again. Service thread only.
#include <cstdint>
#include <string>
#include <vector>

#include "content/CHistoryTable.h"

class CDamagedStorage {
public:
    // Moves the file at `path` (and its rollback journal, if one was left) to a name of its own
    // beside it: "storage.db" becomes "storage.damaged-2026-12-13_14-00-05.db", with "-2",
    // "-3"... added when that name is taken. False, with the reason in `error`, when it could
    // not be moved; nothing is overwritten.
    static bool SetAside(const std::string& path, std::string& aside, std::string& error);

    // The unsent rows of its `history` table in id order, as far as they can be read: a page
    // that cannot be read is stepped over and the reading goes on behind it. `lastId` gets the
    // highest id the table ever handed out, as far as that can be told (0 when it cannot).
    // True when nothing had to be stepped over.
    static bool ReadUnsentHistory(const std::string& path, std::vector<HistoryRow>& rows, int64_t& lastId);
};
