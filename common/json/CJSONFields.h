#pragma once
// Read-only, typed access to the members of a parsed JSON object, for replies and messages
// that come from outside. Nothing is inserted into the tree (a lookup of an absent member
// through operator[] would add one and may move the others), and a member that is absent is
// told apart from one of the wrong type: each getter is false in both cases.
#include <cstdint>
#include <string>

#include "json/JSONValue.h"

class CJSONFields {
public:
    // `object` must outlive this view; any other tag than Object gives a view without members.
    explicit CJSONFields(const JSONValue& object) : m_object(object) {}

    bool IsObject() const { return m_object.IsObject(); }
    // The member, or null when absent.
    const JSONValue* Find(const char* key) const;
    // Present and not Null.
    bool Has(const char* key) const;
    bool GetString(const char* key, std::string& out) const;
    // A member the protocol takes as text, whatever scalar the other side sent: present, not
    // null, and in its text form (7001 gives "7001", true "1", 2.5 "2.500000"). False, with
    // `out` unchanged, when it is absent or null, and for an object or an array, which have
    // no text form.
    bool GetText(const char* key, std::string& out) const;
    // The same for a member that may be left out: absent leaves `out` as it is and null gives
    // ""; false, with `out` unchanged, only for an object or an array.
    bool GetOptionalText(const char* key, std::string& out) const;
    // A whole number within int64, or a text that is exactly the decimal form of one.
    bool GetInt64(const char* key, int64_t& out) const;
    bool GetBool(const char* key, bool& out) const;
    // Null when absent or not an array (object).
    const JSONArray* GetArray(const char* key) const;
    const JSONValue* GetObject(const char* key) const;

    // The same rule as GetInt64, for a value already found.
    static bool ToInt64(const JSONValue& value, int64_t& out);
    // A field the server may send as text or as a number: any scalar in its text form
    // (12345 gives "12345", null gives ""); false for an object or an array, which has none.
    static bool ToText(const JSONValue& value, std::string& out);
    // Anything but an object or an array: a value the conversions (AsInt, AsInt64, AsString)
    // give a defined result for.
    static bool IsScalar(const JSONValue& value) { return !value.IsObject() && !value.IsArray(); }

private:
    const JSONValue& m_object;
};
