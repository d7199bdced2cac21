#pragma once
// One media file of a block or playlist, as the server describes it.
#include <cstdint>
#include <string>

class JSONValue;

enum EItemType { ITEM_BKG = 0, ITEM_JINGLE = 1, ITEM_AD = 2 };

class CMediaItem {
public:
    std::string fileName;  // name of the file in the instance's media directory
    std::string title;
    std::string hash;
    std::string key;       // encryption key; empty for a plain file
    int32_t duration = 0;  // ms
    int32_t reserved = 0;
    int32_t type = ITEM_BKG;
    int64_t campaign = 0;  // only for advertisements
    int32_t volume = 100;  // 0..100, 100 = unchanged
    bool stored = false;   // the scrambled file is in the media folder and recorded in storage

    // Fills the item from one element of a file list. `defaultType` applies when
    // the element has no "type". False (item untouched) when it is not an object.
    bool FromJson(const JSONValue& json, int32_t defaultType);

    // "ad" gives ITEM_AD, "jingle" ITEM_JINGLE, anything else ITEM_BKG.
    static int32_t TypeFromName(const std::string& name);
    static const char* TypeName(int32_t type);
};
