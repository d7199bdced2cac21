#pragma once
// Handle to a shared, reference-counted JSON array.
#include <cstddef>
#include <vector>

#include "json/JSONHandle.h"

class JSONValue;
struct JSONArrayHolder;

class JSONArray : public JSONHandle<JSONArrayHolder> {
public:
    using Elements = std::vector<JSONValue>;

    // Shares the other's holder.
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

    size_t Size() const;
    Elements::const_iterator begin() const;
    Elements::const_iterator end() const;
    Elements::iterator begin();
    Elements::iterator end();
    const Elements* GetElements() const;
    Elements* GetElements();
};
