/*
 * Shows one played or queued item to control clients in two forms. ToJson builds a full JSON
 * object. AppendPlaylistText writes compact JSON text by hand: it leaves out default values and,
 * through a map shared across one view, writes a repeated file as an index instead of its title
 * and name. EndSecond and ShiftStart keep the start, the start position and the end consistent
 * with each other.
 */
#include "playback/PlaybackRecord.h"

#include "decode/CFileDecoder.h"

namespace {
// Every number is written with a trailing comma. The text stays valid because AppendPlaylistText
// always writes a title/file or "fi" pair last.
void AppendNumber(std::string& out, const char* key, int64_t value) {
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(value);
    out += ',';
}

// Server milliseconds to whole seconds, a remainder above 500 ms rounding up.
int64_t RoundedSeconds(int64_t ms) { return ms / 1000 + (ms % 1000 > 500 ? 1 : 0); }
}  // namespace

// The result always has every field, and "play" and "error" only when they are set.
JSONValue PlaybackRecord::ToJson() const {
    JSONValue json = MakeJSONObject();
    json["file"] = JSONValue(item.fileName);
    json["title"] = JSONValue(item.title);
    json["D"] = JSONValue(static_cast<int>(item.duration));
    json["st"] = JSONValue(static_cast<long long>(localStart));
    json["sst"] = JSONValue(static_cast<long long>(serverStart));
    json["O"] = JSONValue(static_cast<int>(timeZoneOffset));
    json["sp"] = JSONValue(static_cast<int>(startPosition));
    json["P"] = JSONValue(static_cast<int>(position));
    json["ID"] = JSONValue(static_cast<long long>(id));
    json["T"] = JSONValue(static_cast<int>(item.type));
    if (playing) json["play"] = JSONValue(true);
    if (error) json["error"] = JSONValue(true);
    return json;
}

void PlaybackRecord::AppendPlaylistText(std::string& out, size_t index, std::map<std::string, size_t>& files,
                                        int64_t startMs, int32_t currentOffset, int64_t serverOffsetMs) const {
    if (index > 0) out += ',';
    out += '{';
    AppendNumber(out, "D", item.duration);
    // The offset is left out only for a tracked item whose offset matches the instance's current
    // offset.
    if (!tracked || timeZoneOffset != currentOffset) AppendNumber(out, "O", timeZoneOffset);
    if (id != 0) AppendNumber(out, "ID", id);
    if (position != 0) AppendNumber(out, "P", position);
    AppendNumber(out, "sst", startMs / 1000);
    if (startPosition != 0) AppendNumber(out, "sp", startPosition);
    // The local start is taken from the server time minus the correction: startMs 10000500 with
    // serverOffsetMs 2000 gives st 9998.
    AppendNumber(out, "st", (startMs - serverOffsetMs) / 1000);
    if (item.type != 0) AppendNumber(out, "T", item.type);
    if (item.volume != 100) AppendNumber(out, "V", item.volume);
    if (playing) out += "\"play\":1,";
    if (error) out += "\"error\":1,";
    // For "fi" to point at the right entry, `files` must persist across the whole view and `index`
    // must be the entry's own position.
    auto known = files.find(item.fileName);
    if (known == files.end()) {
        files.emplace(item.fileName, index);
        out += "\"title\":";
        out += QuoteJSONString(item.title);
        out += ",\"file\":";
        out += QuoteJSONString(item.fileName);
    } else {
        out += "\"fi\":";
        out += std::to_string(known->second);
    }
    out += '}';
}

int64_t PlaybackRecord::EndSecond() const {
    // With a duration of 185400 ms and a start position of 60000 ms, 125400 ms are left; that
    // rounds to 125 s, giving serverStart + 125.
    return serverStart + RoundedSeconds(static_cast<int64_t>(item.duration) - startPosition);
}

void PlaybackRecord::ShiftStart(int64_t t) {
    // Moving the start from second 100 to second 103 adds 3000 ms to the start position and 3 s to
    // the local start.
    const int64_t delta = t - serverStart;
    startPosition += static_cast<int32_t>(delta * 1000);
    localStart += delta;
    serverStart = t;
    if (decoder) position = static_cast<int32_t>(decoder->GetPlayPositionMs());
}

void PlaybackRecord::ReleaseDecoder() { decoder.reset(); }
