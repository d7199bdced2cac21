#pragma once
// Builds a JSONValue tree from the events of rapidjson's reader. Containers are attached to
// their parent as soon as they open, so text cut off anywhere still leaves every complete
// member and element in the tree.
#include "JSONValue.h"

#include <rapidjson/rapidjson.h>

#include <string>
#include <vector>

class JSONReaderHandler {
public:
    explicit JSONReaderHandler(size_t maxDepth = kJSONMaxDepth) : m_maxDepth(maxDepth) {}

    JSONValue& GetRoot() { return m_root; }
    // True when a container was refused because it would nest deeper than the limit.
    bool TooDeep() const { return m_tooDeep; }

    bool Null() { return AddScalar(JSONValue()); }
    bool Bool(bool b) { return AddScalar(JSONValue(b)); }
    bool Int(int i) { return AddScalar(JSONValue(i)); }
    bool Uint(unsigned u) { return AddScalar(JSONValue(u)); }
    bool Int64(int64_t i) { return AddScalar(JSONValue(i)); }
    bool Uint64(uint64_t u) { return AddScalar(JSONValue(u)); }
    bool Double(double d) { return AddScalar(JSONValue(d)); }
    bool RawNumber(const char* str, rapidjson::SizeType length, bool) { return AddScalar(JSONValue(str, length)); }
    bool String(const char* str, rapidjson::SizeType length, bool) { return AddScalar(JSONValue(str, length)); }
    bool StartObject();
    bool Key(const char* str, rapidjson::SizeType length, bool);
    bool EndObject(rapidjson::SizeType) { return Pop(); }
    bool StartArray();
    bool EndArray(rapidjson::SizeType) { return Pop(); }

private:
    // An open container: exactly one of the two is set.
    struct Open {
        JSONObject::Members* members;
        JSONArray::Elements* elements;
    };

    bool AddScalar(JSONValue&& value);
    // Puts `value` into the open container on top and returns where it now lives.
    JSONValue* Attach(JSONValue&& value);
    bool Pop();

    size_t m_maxDepth;
    bool m_tooDeep = false;
    JSONValue m_root;
    std::vector<Open> m_stack;
    std::string m_pendingName;
};
