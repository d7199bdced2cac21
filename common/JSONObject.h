#pragma once
// Handle to a shared, reference-counted JSON object (members kept in byte order of their keys).
#include "JSONHandle.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

class JSONValue;
struct JSONObjectHolder;

class JSONObject : public JSONHandle<JSONObjectHolder> {
public:
    // Kept sorted by key (byte order) with unique keys: a flat vector is cheaper to build and
    // walk than a node-based map for the small objects JSON mostly holds.
    using Member = std::pair<std::string, JSONValue>;
    using Members = std::vector<Member>;

    // Sorts members into key order, keeping the last of any repeated key.
    static void SortMembers(Members& members);
    // Byte order of keys (unsigned bytes, a shorter prefix first); most keys differ in their
    // first byte, which is compared without a library call.
    static bool KeyLess(const std::string& a, const std::string& b) {
        if (!a.empty() && !b.empty() && a[0] != b[0])
            return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
        return a < b;
    }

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
