#pragma once
// Builds a JSONValue tree from the events of rapidjson's reader. Each container is attached to
// its parent as soon as it opens, so text cut off anywhere still leaves every complete member
// and element in the tree (once Finish has run).
#include <rapidjson/rapidjson.h>

#include <string>
#include <vector>

#include "json/JSONValue.h"

class JSONReaderHandler {
public:
    explicit JSONReaderHandler(size_t maxDepth = kJSONMaxDepth);
    ~JSONReaderHandler();
    JSONReaderHandler(const JSONReaderHandler&) = delete;
    JSONReaderHandler& operator=(const JSONReaderHandler&) = delete;

    JSONValue& GetRoot() { return m_root; }
    // Closes the containers left open by an error, so that the root holds all that was read.
    void Finish();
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
    bool StartObject() { return StartContainer(true); }
    bool Key(const char* str, rapidjson::SizeType length, bool);
    bool EndObject(rapidjson::SizeType) { return Pop(); }
    bool StartArray() { return StartContainer(false); }
    bool EndArray(rapidjson::SizeType) { return Pop(); }

private:
    // An open container: exactly one of the two targets is set. Members go straight into their
    // object (in text order, so the last of a repeated key wins); elements collect on the shared
    // scratch stack from `start` on and move into the holder, sized once, when it closes.
    struct Open {
        JSONObject::Members* members;
        JSONArray::Elements* elements;
        size_t start;
    };

    bool StartContainer(bool object);
    bool AddScalar(JSONValue&& value);
    // Puts `value` into the open container on top.
    void Attach(JSONValue&& value);
    // Makes the root a container of the given kind (keeping one that already is) and opens it.
    void OpenRoot(bool object);
    bool Pop();

    size_t m_maxDepth;
    bool m_tooDeep = false;
    JSONValue m_root;
    std::vector<Open> m_stack;
    std::string m_pendingName;
    // The element scratch stack: the thread's reusable one when free (parses follow one another
    // on a thread, and reusing the grown storage spares every parse its reallocations), else our own.
    struct Scratch {
        JSONArray::Elements elements;
        bool inUse = false;
    };
    Scratch m_ownScratch;
    Scratch* m_scratch;
    JSONArray::Elements& m_elementScratch;
};
