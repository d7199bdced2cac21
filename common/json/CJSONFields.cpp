/*
 * Implements the typed getters of the read-only field view. Every getter goes through Find, which
 * looks a key up without inserting and gives null for an absent member or for a view that is not
 * an object, then checks the member's tag before converting. ToInt64 and ToText hold the
 * conversion rules, so GetInt64, GetText and GetOptionalText differ only in how they treat absent
 * and null members.
 */
#include "json/CJSONFields.h"

#include <cstring>
#include <limits>

const JSONValue* CJSONFields::Find(const char* key) const {
    if (!m_object.IsObject()) return nullptr;
    return m_object.GetObject().Find(key);
}

bool CJSONFields::Has(const char* key) const {
    const JSONValue* value = Find(key);
    return value && !value->IsNull();
}

bool CJSONFields::GetString(const char* key, std::string& out) const {
    const JSONValue* value = Find(key);
    if (!value || !value->IsString()) return false;
    out = value->GetStringRef();
    return true;
}

bool CJSONFields::ToInt64(const JSONValue& value, int64_t& out) {
    switch (value.GetType()) {
        case JT_INT:
        case JT_UINT:
        case JT_INT64:
            out = value.AsInt64();
            return true;
        case JT_UINT64:
            // An unsigned 64-bit value above the int64 maximum cannot be held in `out`, so it is
            // refused rather than converted.
            if (value.AsUInt64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
            out = value.AsInt64();
            return true;
        case JT_STRING: {
            const std::string& text = value.GetStringRef();
            // Twenty characters is the longest int64 decimal ("-9223372036854775808"), so longer
            // text can never pass the round trip below.
            if (text.empty() || text.size() > 20) return false;
            // Only canonical decimals survive the comparison: to_string never prints "007", "+5"
            // or " 5", so those fail whatever number they convert to.
            int64_t number = value.AsInt64();
            if (std::to_string(number) != text) return false;  // not a plain decimal, or saturated
            out = number;
            return true;
        }
        default:
            return false;
    }
}

bool CJSONFields::ToText(const JSONValue& value, std::string& out) {
    if (!IsScalar(value)) return false;
    out = value.AsString();
    return true;
}

bool CJSONFields::GetText(const char* key, std::string& out) const {
    const JSONValue* value = Find(key);
    // Unlike GetOptionalText, a null member fails here before ToText could turn it into text.
    return value && !value->IsNull() && ToText(*value, out);
}

bool CJSONFields::GetOptionalText(const char* key, std::string& out) const {
    const JSONValue* value = Find(key);
    // An absent member succeeds without touching `out`; any present member, null included, goes
    // through ToText.
    return !value || ToText(*value, out);
}

bool CJSONFields::GetInt64(const char* key, int64_t& out) const {
    const JSONValue* value = Find(key);
    return value && ToInt64(*value, out);
}

bool CJSONFields::GetBool(const char* key, bool& out) const {
    const JSONValue* value = Find(key);
    // Only a real bool tag is accepted; a 0/1 number or the text "true" is refused.
    if (!value || value->GetType() != JT_BOOL) return false;
    out = value->AsBool();
    return true;
}

const JSONArray* CJSONFields::GetArray(const char* key) const {
    const JSONValue* value = Find(key);
    return value && value->IsArray() ? &value->GetArray() : nullptr;
}

const JSONValue* CJSONFields::GetObject(const char* key) const {
    const JSONValue* value = Find(key);
    return value && value->IsObject() ? value : nullptr;
}
