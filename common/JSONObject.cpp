/*
 * Stores a JSON object's members as a vector kept sorted by KeyLess with unique keys. Lookups and
 * inserts binary-search it with LowerBound, and SortMembers restores the order for a batch of
 * members added out of order. A null handle behaves as an empty object in reads, and operator[]
 * creates the holder on first write.
 */
#include "JSONObject.h"

#include "JSONHolders.h"

#include <algorithm>

namespace {
JSONObject::Members::iterator LowerBound(JSONObject::Members& members, const std::string& name) {
    return std::lower_bound(members.begin(), members.end(), name,
                            [](const JSONObject::Member& m, const std::string& key) { return JSONObject::KeyLess(m.first, key); });
}
}  // namespace

void JSONObject::SortMembers(Members& members) {
    auto less = [](const Member& a, const Member& b) { return KeyLess(a.first, b.first); };
    if (members.size() <= 32) {
        // Insertion sort: stable, and no scratch buffer for the small objects that are the rule.
        for (size_t i = 1; i < members.size(); ++i) {
            // Members already in order are skipped, so input that is already sorted costs one
            // comparison each.
            if (!less(members[i], members[i - 1])) continue;
            Member moving = std::move(members[i]);
            size_t j = i;
            // Shifting only while strictly less keeps equal keys in their original order, which
            // the removal of duplicates below relies on.
            for (; j > 0 && less(moving, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
            members[j] = std::move(moving);
        }
    } else {
        std::stable_sort(members.begin(), members.end(), less);
    }
    // Of a run of equal keys the last one (the latest in the text) stays.
    size_t out = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        if (out != i) members[out] = std::move(members[i]);
        ++out;
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
}

JSONValue& JSONObject::operator[](const std::string& name) {
    EnsureHolder();
    Members& members = m_holder->members;
    auto it = LowerBound(members, name);
    // Inserting at the lower bound keeps the vector sorted; the insert may reallocate, so
    // references from earlier calls can no longer be used.
    if (it == members.end() || it->first != name) it = members.emplace(it, name, JSONValue());
    return it->second;
}

// A null name is treated as the empty key.
JSONValue& JSONObject::operator[](const char* name) { return (*this)[std::string(name ? name : "")]; }

bool JSONObject::HasMember(const std::string& name) const {
    if (!m_holder) return false;
    auto it = LowerBound(m_holder->members, name);
    return it != m_holder->members.end() && it->first == name;
}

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
JSONObject::Members::iterator JSONObject::begin() {
    // Both non-const ends return end(), so the range stays empty and no element of the shared
    // vector is ever reached.
    return m_holder ? m_holder->members.begin() : NoMembers().end();
}
JSONObject::Members::iterator JSONObject::end() { return m_holder ? m_holder->members.end() : NoMembers().end(); }

const JSONObject::Members* JSONObject::GetMembers() const { return m_holder ? &m_holder->members : nullptr; }
JSONObject::Members* JSONObject::GetMembers() { return m_holder ? &m_holder->members : nullptr; }
