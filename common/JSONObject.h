#pragma once
// Handle to a shared, reference-counted JSON object (members kept in byte order of their keys).
#include <cstddef>
#include <map>
#include <string>

class JSONValue;
struct JSONObjectHolder;

class JSONObject {
public:
    using Members = std::map<std::string, JSONValue, std::less<>>;

    JSONObject() = default;
    JSONObject(const JSONObject& other);
    JSONObject(JSONObject&& other) noexcept : m_holder(other.m_holder) { other.m_holder = nullptr; }
    JSONObject& operator=(const JSONObject& other);
    JSONObject& operator=(JSONObject&& other) noexcept;
    ~JSONObject() { Release(); }

    // Gives the handle a new empty holder, dropping the old one.
    void Create();
    // Drops this handle's reference; the handle becomes null.
    void Release();
    void Assign(const JSONObject& other) { *this = other; }

    // The member `name`, inserted as Null when absent (the holder is created when the handle is null).
    JSONValue& operator[](const std::string& name);
    JSONValue& operator[](const char* name);
    bool HasMember(const std::string& name) const;
    bool HasMember(const char* name) const;

    bool IsNull() const { return m_holder == nullptr; }
    size_t Size() const;
    // Members in key order; an empty range for a null handle.
    Members::const_iterator begin() const;
    Members::const_iterator end() const;
    Members::iterator begin();
    Members::iterator end();
    // The members, or null for a null handle.
    const Members* GetMembers() const;
    Members* GetMembers();
    // True when both handles share one holder.
    bool SameHolder(const JSONObject& other) const { return m_holder == other.m_holder; }
    long GetRefCount() const;

private:
    JSONObjectHolder* m_holder = nullptr;
};
