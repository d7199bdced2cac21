/*
 * Implements the object handle's member access over its shared, key-ordered map. Only operator[]
 * creates a holder or inserts a member; Find, Get and HasMember change nothing and treat a null
 * handle as having no members. The const char* overloads turn a null pointer into the empty key.
 */
#include "json/JSONObject.h"

#include "json/JSONHolders.h"

JSONValue& JSONObject::operator[](const std::string& name) {
    EnsureHolder();
    // std::map's operator[] default-constructs a Null member when the name is absent, and the
    // reference stays valid across later insertions.
    return m_holder->members[name];
}

JSONValue& JSONObject::operator[](const char* name) { return (*this)[std::string(name ? name : "")]; }

const JSONValue* JSONObject::Find(const std::string& name) const {
    if (!m_holder) return nullptr;
    auto it = m_holder->members.find(name);
    return it == m_holder->members.end() ? nullptr : &it->second;
}

const JSONValue& JSONObject::Get(const std::string& name) const {
    // A function-local static, so the reference returned for an absent name outlives the call;
    // every caller shares it.
    static const JSONValue absent;
    const JSONValue* found = Find(name);
    return found ? *found : absent;
}

const JSONValue& JSONObject::Get(const char* name) const { return Get(std::string(name ? name : "")); }

bool JSONObject::HasMember(const std::string& name) const { return Find(name) != nullptr; }

bool JSONObject::HasMember(const char* name) const { return HasMember(std::string(name ? name : "")); }

size_t JSONObject::Size() const { return m_holder ? m_holder->members.size() : 0; }

namespace {
// The range of a null handle.
JSONObject::Members& NoMembers() {
    static JSONObject::Members empty;
    return empty;
}
}  // namespace

JSONObject::Members::const_iterator JSONObject::begin() const {
    return m_holder ? m_holder->members.cbegin() : NoMembers().cend();
}
JSONObject::Members::const_iterator JSONObject::end() const {
    return m_holder ? m_holder->members.cend() : NoMembers().cend();
}
JSONObject::Members::iterator JSONObject::begin() { return m_holder ? m_holder->members.begin() : NoMembers().end(); }
JSONObject::Members::iterator JSONObject::end() { return m_holder ? m_holder->members.end() : NoMembers().end(); }

const JSONObject::Members* JSONObject::GetMembers() const { return m_holder ? &m_holder->members : nullptr; }
JSONObject::Members* JSONObject::GetMembers() { return m_holder ? &m_holder->members : nullptr; }
