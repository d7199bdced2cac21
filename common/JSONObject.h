#pragma once
// Handle to a shared, reference-counted JSON object (members kept in byte order of their keys).
#include "JSONHandle.h"

#include <cstddef>
#include <map>
#include <string>

class JSONValue;
struct JSONObjectHolder;

class JSONObject : public JSONHandle<JSONObjectHolder> {
public:
    using Members = std::map<std::string, JSONValue, std::less<>>;

    // Shares the other's holder.
    void Assign(const JSONObject& other) { *this = other; }

    // The member `name`, inserted as Null when absent (the holder is created when the handle is null).
    JSONValue& operator[](const std::string& name);
    JSONValue& operator[](const char* name);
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
