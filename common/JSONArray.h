#pragma once
// Handle to a shared, reference-counted JSON array.
#include <cstddef>
#include <vector>

class JSONValue;
struct JSONArrayHolder;

class JSONArray {
public:
    using Elements = std::vector<JSONValue>;

    JSONArray() = default;
    JSONArray(const JSONArray& other);
    JSONArray(JSONArray&& other) noexcept : m_holder(other.m_holder) { other.m_holder = nullptr; }
    JSONArray& operator=(const JSONArray& other);
    JSONArray& operator=(JSONArray&& other) noexcept;
    ~JSONArray() { Release(); }

    void Create();
    void Release();
    void Assign(const JSONArray& other) { *this = other; }

    // Appends a copy of `value`; safe when `value` is an element of this very array.
    void PushBack(const JSONValue& value);
    void PushBack(JSONValue&& value);
    // Moves the elements into new storage of capacity `n` (never below the current size).
    void Reallocate(size_t n);

    // The element at `index`; out of range (or a null handle) gives a throw-away Null,
    // so a bad index never reads or writes outside the elements.
    JSONValue& operator[](size_t index);
    const JSONValue& operator[](size_t index) const;

    bool IsNull() const { return m_holder == nullptr; }
    size_t Size() const;
    Elements::const_iterator begin() const;
    Elements::const_iterator end() const;
    Elements::iterator begin();
    Elements::iterator end();
    const Elements* GetElements() const;
    Elements* GetElements();
    bool SameHolder(const JSONArray& other) const { return m_holder == other.m_holder; }
    long GetRefCount() const;

private:
    void EnsureHolder();
    JSONArrayHolder* m_holder = nullptr;
};
