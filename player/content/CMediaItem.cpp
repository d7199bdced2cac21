#include "content/CMediaItem.h"

#include <algorithm>

#include "json/JSONValue.h"

// Exact, case-sensitive match; an empty or unknown name, such as "Ad", gives ITEM_BKG.
int32_t CMediaItem::TypeFromName(const std::string& name) {
    if (name == "ad") return ITEM_AD;
    if (name == "jingle") return ITEM_JINGLE;
    return ITEM_BKG;
}

// Any value other than the two named types, including out-of-range ones, gives "bkg".
const char* CMediaItem::TypeName(int32_t type) {
    switch (type) {
        case ITEM_JINGLE:
            return "jingle";
        case ITEM_AD:
            return "ad";
        default:
            return "bkg";
    }
}

bool CMediaItem::FromJson(const JSONValue& json, int32_t defaultType) {
    if (!json.IsObject()) return false;
    // One walk over the members: schedules and playlists carry thousands of items.
    type = defaultType;
    // Every field a member can set is reset first, so absent members fall back to defaults; key,
    // reserved and stored keep whatever the item held.
    volume = 100;
    campaign = 0;
    title.clear();
    hash.clear();
    fileName.clear();
    duration = 0;
    // The campaign member is only remembered during the walk, because "type" may come after it.
    const JSONValue* campaignValue = nullptr;
    for (const auto& member : json.GetObject()) {
        const std::string& name = member.first;
        const JSONValue& value = member.second;
        if (name == "name")
            fileName = value.AsString();
        else if (name == "duration")
            duration = value.AsInt();
        else if (name == "hash")
            hash = value.AsString();
        else if (name == "title")
            title = value.AsString();
        else if (name == "type")
            type = TypeFromName(value.AsString());
        else if (name == "volume")
            volume = std::clamp(value.AsInt(), 0, 100);
        else if (name == "campaign")
            campaignValue = &value;
    }
    // Only advertisements take a campaign: {"campaign":7,"type":"ad"} gives 7, while the same with
    // "jingle" leaves 0.
    if (type == ITEM_AD && campaignValue) campaign = campaignValue->AsInt64();
    return true;
}
