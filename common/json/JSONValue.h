#pragma once
// The one JSON type of the system: a tagged value whose objects and arrays are shared,
// reference-counted containers (copying a value copies a handle, not the tree). Values,
// and every value sharing a container with them, belong to one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "json/JSONArray.h"
#include "json/JSONObject.h"

class CLogger;

// The tag numbers are relied on by callers: keep them.
enum JSONType : uint8_t {
    JT_NULL = 0,
    JT_INT = 1,
    JT_UINT = 2,
    JT_INT64 = 3,
    JT_UINT64 = 4,
    JT_BOOL = 5,
    JT_DOUBLE = 6,
    JT_STRING = 7,
    JT_OBJECT = 8,
    JT_ARRAY = 9,
};

class JSONValue {
public:
    JSONValue() { m_u.u64 = 0; }
    JSONValue(const char* text);
    JSONValue(const char* bytes, size_t length);
    JSONValue(const std::string& text);
    JSONValue(const JSONObject& object);
    JSONValue(const JSONArray& array);
    JSONValue(int value) : m_type(JT_INT) {
        m_u.u64 = 0;
        m_u.i = value;
    }
    JSONValue(unsigned value) : m_type(JT_UINT) {
        m_u.u64 = 0;
        m_u.u = value;
    }
    JSONValue(long value) : m_type(JT_INT64) { m_u.i64 = value; }
    JSONValue(unsigned long value) : m_type(JT_UINT64) { m_u.u64 = value; }
    JSONValue(long long value) : m_type(JT_INT64) { m_u.i64 = value; }
    JSONValue(unsigned long long value) : m_type(JT_UINT64) { m_u.u64 = value; }
    JSONValue(bool value) : m_type(JT_BOOL) {
        m_u.u64 = 0;
        m_u.b = value;
    }
    JSONValue(double value) : m_type(JT_DOUBLE) { m_u.d = value; }
    JSONValue(const JSONValue& other);
    JSONValue(JSONValue&& other) noexcept { StealFrom(other); }
    ~JSONValue() { FreePayload(); }

    JSONValue& operator=(const JSONValue& other);
    JSONValue& operator=(JSONValue&& other) noexcept;
    // Takes the other's tag: scalars and text are copied, containers are shared.
    void Assign(const JSONValue& other) { *this = other; }

    JSONType GetType() const { return m_type; }
    bool IsNull() const { return m_type == JT_NULL; }
    bool IsString() const { return m_type == JT_STRING; }
    bool IsObject() const { return m_type == JT_OBJECT; }
    bool IsArray() const { return m_type == JT_ARRAY; }
    bool IsNumber() const { return m_type >= JT_INT && m_type <= JT_DOUBLE && m_type != JT_BOOL; }

    // Nothing when the tag is already `type`; otherwise an empty payload of the new tag
    // (empty text, a null container handle, or zero).
    void SetType(JSONType type);
    void SetBool(bool value);
    void SetString(const char* text);
    void SetString(const char* bytes, size_t length);
    void SetString(const std::string& text);
    void SetObject(const JSONObject& object);
    void SetArray(const JSONArray& array);
    // The number with exactly this tag (the old payload is freed when the tag differs).
    void SetInt(int32_t value);
    void SetUInt(uint32_t value);
    void SetInt64(int64_t value);
    void SetDouble(double value);
    // Like SetType, but Object and Array get a new empty container instead of a null handle,
    // so the value is written as {} or [] even before anything is added.
    void InitType(JSONType type);

    // Conversions never change the value. Text is read as a leading decimal number and
    // saturates; doubles are truncated toward zero and saturate; NaN gives 0.
    int32_t AsInt() const;
    uint32_t AsUInt() const;
    int64_t AsInt64() const;
    uint64_t AsUInt64() const;
    bool AsBool() const;
    double AsDouble() const;
    std::string AsString() const;

    // The text of a String value without copying it; "" for every other tag.
    const std::string& GetStringRef() const;

    // The container handle for Object (Array) values. For any other tag: a fresh empty handle
    // of this thread, so whatever is written through it is lost.
    JSONObject& GetObject();
    JSONArray& GetArray();
    const JSONObject& GetObject() const;
    const JSONArray& GetArray() const;

    // Object: the member `key` (inserted as Null when absent). Array: the element at the decimal
    // position `key`; a position that is not there gives a throw-away Null. Any other tag: this value.
    JSONValue& operator[](const char* key);
    JSONValue& operator[](const std::string& key);
    // Reading only: the member `key` of an Object, the element at the decimal position `key` of
    // an Array, else a shared Null. Never inserts, so it is safe on values others still hold.
    const JSONValue& Get(const char* key) const;
    const JSONValue& Get(const std::string& key) const;

    // Compares AsString() with `text` byte for byte.
    bool operator==(const char* text) const;
    bool operator==(const std::string& text) const;
    bool operator!=(const char* text) const { return !(*this == text); }
    bool operator!=(const std::string& text) const { return !(*this == text); }
    // Compares by this value's tag, reading `other` through the conversion of that tag (Null
    // equals whatever reads as integer 0); Object and Array are equal only when they share one
    // container. The other value's own tag is never checked.
    bool operator==(const JSONValue& other) const;
    bool operator!=(const JSONValue& other) const { return !(*this == other); }
    // AsBool() equals `truth`. Only a real bool selects this: a text literal stays a text
    // comparison and a number is compared as a number, never converted to bool first.
    template <typename T, typename = std::enable_if_t<std::is_same<T, bool>::value>>
    bool operator==(T truth) const {
        return AsBool() == truth;
    }
    template <typename T, typename = std::enable_if_t<std::is_same<T, bool>::value>>
    bool operator!=(T truth) const {
        return AsBool() != truth;
    }

private:
    void FreePayload();
    void CopyFrom(const JSONValue& other);
    // Takes over the payload of `other` (leaving it Null); this value must hold no payload.
    void StealFrom(JSONValue& other) noexcept;

    // Container handles live in the payload itself (they are one pointer each); the union's
    // active member follows m_type and is constructed and destroyed by hand.
    union Payload {
        Payload() {}
        ~Payload() {}
        int32_t i;
        uint32_t u;
        int64_t i64;
        uint64_t u64;
        bool b;
        double d;
        std::string* s;
        JSONObject o;
        JSONArray a;
    } m_u;
    JSONType m_type = JT_NULL;
};

// An empty Object (Array) value, ready for members (elements).
inline JSONValue MakeJSONObject() {
    JSONValue v;
    v.SetType(JT_OBJECT);
    return v;
}
inline JSONValue MakeJSONArray() {
    JSONValue v;
    v.SetType(JT_ARRAY);
    return v;
}

// Where a checked parse stopped.
struct JSONParseError {
    std::string message;
    size_t offset = 0;
};

// Nesting deeper than this is treated as a syntax error.
constexpr size_t kJSONMaxDepth = 512;

// Never fails: on bad text the result is the tree as far as it was complete (text that is not
// JSON at all gives Null). A bare scalar gives a one-element array.
JSONValue ParseJSON(const char* text);
JSONValue ParseJSON(const char* bytes, size_t length);
JSONValue ParseJSON(const std::string& text);

// Like ParseJSON, but tells whether the whole text was one valid JSON document. On failure
// `value` holds the partial tree, `error` (when given) the reason and byte offset, and a
// WARNING goes to `logger` (or the process logger when null).
bool ParseJSONChecked(const std::string& text, JSONValue& value, JSONParseError* error = nullptr,
                      CLogger* logger = nullptr);

// Compact JSON text; objects list their members in byte order of the keys.
std::string SerializeJSON(const JSONValue& value);
// `text` as one quoted, escaped JSON string literal (after the UTF-8 check).
std::string QuoteJSONString(const std::string& text);
// `text` unchanged when its bytes have the structure of UTF-8, else "#" repeated for every byte.
std::string ValidUTF8OrHashes(const std::string& text);
