#pragma once
// One played or queued item: what the control clients are shown of it, either as an
// element of the playback information or as an entry of the playlist view.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "content/CMediaItem.h"
#include "json/JSONValue.h"

class CFileDecoder;

class PlaybackRecord {
public:
    PlaybackRecord() = default;
    // An upcoming entry: the item as it will play, no decoder.
    PlaybackRecord(const CMediaItem& mediaItem, uint32_t sequenceId, int32_t zoneOffset)
        : item(mediaItem), timeZoneOffset(zoneOffset), blockSequenceId(sequenceId) {}

    CMediaItem item;
    int32_t startPosition = 0;   // "sp": ms into the file at which playback began
    int32_t position = 0;        // "P": ms reached in the file
    int64_t localStart = 0;      // "st": Unix seconds, local clock
    int64_t serverStart = 0;     // "sst": Unix seconds, server clock
    int32_t timeZoneOffset = 0;  // "O"
    int64_t id = 0;              // "ID"; 0 for upcoming entries
    uint32_t blockSequenceId = 0;
    bool playing = false;
    bool finished = false;
    bool error = false;
    bool tracked = false;                   // held by the tracker's list (not an upcoming entry)
    bool logged = false;                    // its line is in the playlist log
    bool historyPending = false;            // sounded, but its history row is not stored yet
    std::shared_ptr<CFileDecoder> decoder;  // held until the item finishes
    int64_t blockEnd = 0;                   // ms; upcoming entries

    // The element of the playback information.
    JSONValue ToJson() const;
    // Appends the entry of the playlist view. `files` maps a file name to the index of the
    // first entry that carried it; `currentOffset` is the instance's time-zone offset now
    // and `serverOffsetMs` the server clock correction.
    void AppendPlaylistText(std::string& out, size_t index, std::map<std::string, size_t>& files, int64_t startMs,
                            int32_t currentOffset, int64_t serverOffsetMs) const;
    // Moves the start to server second `t`, the start position following it.
    void ShiftStart(int64_t t);
    // Server second at which the item ends: start + (duration - start position), rounded.
    int64_t EndSecond() const;
    void ReleaseDecoder();
};
