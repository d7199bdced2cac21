/*
 * Implements the array handle's element access over the shared holder that EnsureHolder creates on
 * demand. Reads on a null handle see an empty range, and a bad index lands on a per-thread scratch
 * Null, so no access goes outside the elements. Writes (PushBack, Reallocate) create the holder
 * first, and because the holder is shared, every handle sharing it sees the change.
 */
#include "json/JSONArray.h"

#include "json/JSONHolders.h"

namespace {
// What a bad position yields: reset on every use, so writes through it go nowhere.
JSONValue& ThrowAwayValue() {
    // thread_local, so threads never share the scratch value.
    thread_local JSONValue value;
    // Reset on every call, so a value written through one bad index is never read back through the
    // next.
    value = JSONValue();
    return value;
}
}  // namespace

void JSONArray::PushBack(const JSONValue& value) {
    EnsureHolder();
    // Copy first: `value` may live in this array's storage, which moves when it grows.
    JSONValue copy(value);
    m_holder->elements.push_back(std::move(copy));
}

void JSONArray::PushBack(JSONValue&& value) {
    EnsureHolder();
    // Moved into a local first for the same reason as the copy above: `value` may refer into this
    // array's own storage.
    JSONValue moved(std::move(value));
    m_holder->elements.push_back(std::move(moved));
}

void JSONArray::Reallocate(size_t n) {
    EnsureHolder();
    Elements& elements = m_holder->elements;
    // Never below the size, so every element fits; Reallocate(2) on 5 elements reserves 5.
    if (n < elements.size()) n = elements.size();
    Elements fresh;
    fresh.reserve(n);
    for (JSONValue& v : elements) fresh.push_back(std::move(v));
    // The old storage now holds only moved-from values and is freed along with `fresh`.
    elements.swap(fresh);
}

JSONValue& JSONArray::operator[](size_t index) {
    if (!m_holder || index >= m_holder->elements.size()) return ThrowAwayValue();
    return m_holder->elements[index];
}

const JSONValue& JSONArray::operator[](size_t index) const {
    if (!m_holder || index >= m_holder->elements.size()) return ThrowAwayValue();
    return m_holder->elements[index];
}

size_t JSONArray::Size() const { return m_holder ? m_holder->elements.size() : 0; }

namespace {
JSONArray::Elements& NoElements() {
    // A null handle's begin and end both return this empty vector's end, so its range is empty.
    static JSONArray::Elements empty;
    return empty;
}
}  // namespace

JSONArray::Elements::const_iterator JSONArray::begin() const {
    return m_holder ? m_holder->elements.cbegin() : NoElements().cend();
}
JSONArray::Elements::const_iterator JSONArray::end() const {
    return m_holder ? m_holder->elements.cend() : NoElements().cend();
}
JSONArray::Elements::iterator JSONArray::begin() { return m_holder ? m_holder->elements.begin() : NoElements().end(); }
JSONArray::Elements::iterator JSONArray::end() { return m_holder ? m_holder->elements.end() : NoElements().end(); }

const JSONArray::Elements* JSONArray::GetElements() const { return m_holder ? &m_holder->elements : nullptr; }
JSONArray::Elements* JSONArray::GetElements() { return m_holder ? &m_holder->elements : nullptr; }
