#pragma once
// Handle to a shared, reference-counted JSON object (members kept in byte order of their keys).
#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "json/JSONHandle.h"

class JSONValue;
struct JSONObjectHolder;

class JSONObject : public JSONHandle<JSONObjectHolder> {
public:
    // Byte order of keys (unsigned bytes, a shorter prefix first); most keys differ in their
    // first byte, which is compared without a library call.
    static bool KeyLess(const std::string& a, const std::string& b) {
        if (!a.empty() && !b.empty() && a[0] != b[0])
            return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
        return a < b;
    }
    struct KeyOrder {
        bool operator()(const std::string& a, const std::string& b) const { return KeyLess(a, b); }
    };

    // Node-based, so a reference to a member stays valid while others are inserted or
    // erased: callers routinely hold one member while naming the next (`o["a"] = o["b"]`).
    using Members = std::map<std::string, JSONValue, KeyOrder>;
    using Member = Members::value_type;

    // Shares the other's holder.
    void Assign(const JSONObject& other) { *this = other; }

    // The member `name`, inserted as Null when absent (the holder is created when the handle is null).
    JSONValue& operator[](const std::string& name);
    JSONValue& operator[](const char* name);
    // The member `name`, or null when absent; never inserts.
    const JSONValue* Find(const std::string& name) const;
    // The member `name`, or a shared Null when absent; never inserts.
    const JSONValue& Get(const std::string& name) const;
    const JSONValue& Get(const char* name) const;
    bool HasMember(const std::string& name) const;
    bool HasMember(const char* name) const;

    size_t Size() const;
    // Members in key order; an empty range for a null handle.
    Members::const_iterator begin() const;
    Members::const_iterator end() const;
    Members::iterator begin();
    Members::iterator end();
    // The members, or null for a null handle.
    const Members* GetMembers() const;
    Members* GetMembers();
};
