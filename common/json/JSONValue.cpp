/*
 * Implements the tagged JSON value. Constructors and setters keep the union payload in step with
 * m_type: they allocate the string or placement-construct a container handle, and FreePayload
 * tears the payload down before any change of tag. Copy assignment builds a temporary and then
 * moves it in, and move assignment parks the old payload in a local, so a value can be assigned
 * from inside its own tree. Handles count references on holders; when a count reaches zero the
 * holder joins a per-thread queue that a loop empties, so freeing a deeply nested tree does not
 * recurse. The As* conversions and the comparisons read any tag through fixed rules, and the
 * access helpers hand back throw-away containers or a shared Null when the tag does not fit.
 */
#include "json/JSONValue.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "json/JSONHolders.h"

// ---- freeing holders without recursion ----

namespace {
// Per-thread queue of holders whose last reference is gone. The draining flag records that a Drain
// loop is already running further up this thread's stack, so frees made inside it only enqueue.
struct PendingHolders {
    bool draining = false;
    std::vector<JSONObjectHolder*> objects;
    std::vector<JSONArrayHolder*> arrays;
};

// Function-local thread_local, so each thread gets its own queue on first use and holders freed on
// one thread are deleted on that same thread.
PendingHolders& Pending() {
    thread_local PendingHolders pending;
    return pending;
}

// Deleting a holder destroys its values; any holder that they free in turn only joins the
// queue, so the stack depth stays constant however deep the tree is.
void Drain(PendingHolders& p) {
    // Set before the first delete, so that JSONFreeHolder calls made by handles inside the deleted
    // holder push and return instead of starting a second Drain.
    p.draining = true;
    while (!p.objects.empty() || !p.arrays.empty()) {
        // Both queues are taken from the back, arrays first. The order only decides which holder
        // goes first; the loop runs until both queues are empty.
        if (!p.arrays.empty()) {
            // Popped before the delete, so the delete can push new entries onto the same vector
            // without the loop seeing this pointer again.
            JSONArrayHolder* h = p.arrays.back();
            p.arrays.pop_back();
            delete h;
        } else {
            JSONObjectHolder* h = p.objects.back();
            p.objects.pop_back();
            delete h;
        }
    }
    // Cleared only once both queues are empty, so the next free on this thread starts a new drain.
    p.draining = false;
}
}  // namespace

// When no drain is running on this thread, the holder is freed at once, along with every holder
// that only it reached; otherwise the running loop picks it up.
void JSONFreeHolder(JSONObjectHolder* holder) {
    PendingHolders& p = Pending();
    p.objects.push_back(holder);
    if (!p.draining) Drain(p);
}

void JSONFreeHolder(JSONArrayHolder* holder) {
    PendingHolders& p = Pending();
    p.arrays.push_back(holder);
    if (!p.draining) Drain(p);
}

// ---- construction and assignment ----

JSONValue::JSONValue(const char* text) : m_type(JT_STRING) { m_u.s = new std::string(text ? text : ""); }

// A null bytes pointer gives empty text whatever the length, so (nullptr, 5) reads no memory.
JSONValue::JSONValue(const char* bytes, size_t length) : m_type(JT_STRING) {
    m_u.s = bytes ? new std::string(bytes, length) : new std::string();
}

JSONValue::JSONValue(const std::string& text) : m_type(JT_STRING) { m_u.s = new std::string(text); }

// Placement new, because the union does not construct its members: the JSONObject copy constructor
// runs on raw union storage.
JSONValue::JSONValue(const JSONObject& object) : m_type(JT_OBJECT) { new (&m_u.o) JSONObject(object); }

JSONValue::JSONValue(const JSONArray& array) : m_type(JT_ARRAY) { new (&m_u.a) JSONArray(array); }

// The bits are zeroed before CopyFrom writes the active member; m_type is already JT_NULL from its
// member initializer.
JSONValue::JSONValue(const JSONValue& other) {
    m_u.u64 = 0;
    CopyFrom(other);
}

JSONValue& JSONValue::operator=(const JSONValue& other) {
    if (this == &other) return *this;
    // Build the new payload before freeing the old one: `other` may live inside our own tree.
    JSONValue copy(other);
    // Moving the copy in sends the old payload through move assignment, which releases it only
    // after the new payload is in place.
    return *this = std::move(copy);
}

JSONValue& JSONValue::operator=(JSONValue&& other) noexcept {
    if (this == &other) return *this;
    // Free the old payload last: it may own the tree that `other` came from.
    JSONValue old(std::move(*this));
    StealFrom(other);
    return *this;
}

// The string pointer and the scalar bits are copied raw. Container handles are moved into our
// storage and the moved-from handle is destroyed in place, so other ends up Null with zero bits
// and nothing left for its destructor to free.
void JSONValue::StealFrom(JSONValue& other) noexcept {
    m_type = other.m_type;
    switch (m_type) {
        case JT_STRING:
            m_u.s = other.m_u.s;
            break;
        case JT_OBJECT:
            new (&m_u.o) JSONObject(std::move(other.m_u.o));
            other.m_u.o.~JSONObject();
            break;
        case JT_ARRAY:
            new (&m_u.a) JSONArray(std::move(other.m_u.a));
            other.m_u.a.~JSONArray();
            break;
        default:
            m_u.u64 = other.m_u.u64;
            break;
    }
    other.m_type = JT_NULL;
    other.m_u.u64 = 0;
}

// Copies the text into a new allocation and copy-constructs container handles. Scalars are copied
// as all 64 bits, so narrower members keep the source's upper bits. Expects this value to hold no
// payload.
void JSONValue::CopyFrom(const JSONValue& other) {
    m_type = other.m_type;
    switch (other.m_type) {
        case JT_STRING:
            m_u.s = new std::string(*other.m_u.s);
            break;
        case JT_OBJECT:
            new (&m_u.o) JSONObject(other.m_u.o);
            break;
        case JT_ARRAY:
            new (&m_u.a) JSONArray(other.m_u.a);
            break;
        default:
            m_u.u64 = other.m_u.u64;
            break;
    }
}

// Destroys the active member according to m_type, then resets to Null with zero bits. A second
// call does nothing, because it sees JT_NULL.
void JSONValue::FreePayload() {
    switch (m_type) {
        case JT_STRING:
            delete m_u.s;
            break;
        case JT_OBJECT:
            m_u.o.~JSONObject();
            break;
        case JT_ARRAY:
            m_u.a.~JSONArray();
            break;
        default:
            break;
    }
    m_type = JT_NULL;
    m_u.u64 = 0;
}

void JSONValue::SetType(JSONType type) {
    // The same tag returns without touching the payload, so SetType(JT_OBJECT) on an object keeps
    // its members.
    if (type == m_type) return;
    FreePayload();
    switch (type) {
        case JT_STRING:
            m_u.s = new std::string();
            break;
        case JT_OBJECT:
            new (&m_u.o) JSONObject();
            break;
        case JT_ARRAY:
            new (&m_u.a) JSONArray();
            break;
        case JT_NULL:
        // Number and bool tags keep the zero bits that FreePayload left, so the new value reads as
        // 0 or false.
        case JT_INT:
        case JT_UINT:
        case JT_INT64:
        case JT_UINT64:
        case JT_BOOL:
        case JT_DOUBLE:
            break;
        default:
            return;  // not a tag: stay Null
    }
    m_type = type;
}

// Goes through a temporary and move assignment, which frees any old payload after the new one is
// installed.
void JSONValue::SetBool(bool value) { *this = JSONValue(value); }

void JSONValue::SetInt(int32_t value) {
    SetType(JT_INT);
    // All 64 bits are zeroed before the 32-bit member is written, because CopyFrom and StealFrom
    // copy u64 as a whole.
    m_u.u64 = 0;
    m_u.i = value;
}

void JSONValue::SetUInt(uint32_t value) {
    SetType(JT_UINT);
    m_u.u64 = 0;
    m_u.u = value;
}

void JSONValue::SetInt64(int64_t value) {
    SetType(JT_INT64);
    m_u.i64 = value;
}

void JSONValue::SetDouble(double value) {
    SetType(JT_DOUBLE);
    m_u.d = value;
}

// Unlike SetType, this creates a holder for Object and Array. A value that already has the tag
// keeps its current container.
void JSONValue::InitType(JSONType type) {
    if (type == m_type) return;
    SetType(type);
    if (m_type == JT_OBJECT) m_u.o.Create();
    if (m_type == JT_ARRAY) m_u.a.Create();
}
void JSONValue::SetString(const char* text) { *this = JSONValue(text); }
void JSONValue::SetString(const char* bytes, size_t length) { *this = JSONValue(bytes, length); }
void JSONValue::SetString(const std::string& text) { *this = JSONValue(text); }

void JSONValue::SetObject(const JSONObject& object) {
    // When the value is already an object, the handle is assigned, so this value then shares
    // object's container and the handle lets go of the old one.
    if (m_type == JT_OBJECT)
        m_u.o = object;
    else
        *this = JSONValue(object);
}

void JSONValue::SetArray(const JSONArray& array) {
    if (m_type == JT_ARRAY)
        m_u.a = array;
    else
        *this = JSONValue(array);
}

// ---- conversions ----

namespace {
// A leading decimal number of the text (blanks skipped, optional sign), saturated; 0 when there is none.
int64_t TextToInt64(const std::string& text) {
    errno = 0;
    // strtoll skips leading blanks, takes a sign and stops at the first non-digit: " 12abc" gives
    // 12, "x1" gives 0, and "99999999999999999999" gives INT64_MAX.
    long long v = strtoll(text.c_str(), nullptr, 10);  // saturates at the 64-bit limits
    return static_cast<int64_t>(v);
}

// Clamps to the int32 range: 3000000000 gives 2147483647 and -3000000000 gives -2147483648.
int32_t SaturateInt32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Truncation toward zero that saturates at the limits of T and maps NaN to 0.
template <typename T>
T DoubleTo(double d) {
    if (std::isnan(d)) return 0;
    // The limits as doubles: the max of a 64-bit type rounds up to 2^63 or 2^64, hence >=.
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    // For int32_t, hi is exactly 2147483647.0, so 3e9 returns INT32_MAX. For int64_t, hi is 2^63,
    // and 2^63 itself, which the cast could not hold, also returns the max.
    if (d >= hi) return std::numeric_limits<T>::max();
    // For unsigned T, lo is 0.0, so every negative double, -0.5 included, returns 0.
    if (d <= lo) return std::numeric_limits<T>::min();
    // Inside the range the cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<T>(d);
}
}  // namespace

int32_t JSONValue::AsInt() const {
    switch (m_type) {
        case JT_INT:
            return m_u.i;
        case JT_UINT:
            return static_cast<int32_t>(m_u.u);
        case JT_INT64:
            // The 64-bit tags keep only the low 32 bits, read as signed: 4294967297 gives 1.
            return static_cast<int32_t>(static_cast<uint32_t>(m_u.i64));
        case JT_UINT64:
            return static_cast<int32_t>(static_cast<uint32_t>(m_u.u64));
        case JT_BOOL:
            return m_u.b ? 1 : 0;
        case JT_DOUBLE:
            return DoubleTo<int32_t>(m_u.d);
        case JT_STRING:
            // Text is read as 64 bits and then clamped: "5000000000" gives INT32_MAX.
            return SaturateInt32(TextToInt64(*m_u.s));
        default:
            return 0;
    }
}

uint32_t JSONValue::AsUInt() const {
    switch (m_type) {
        case JT_INT:
            return static_cast<uint32_t>(m_u.i);
        case JT_UINT:
            return m_u.u;
        case JT_INT64:
            return static_cast<uint32_t>(m_u.i64);
        case JT_UINT64:
            return static_cast<uint32_t>(m_u.u64);
        case JT_BOOL:
            return m_u.b ? 1 : 0;
        case JT_DOUBLE:
            return DoubleTo<uint32_t>(m_u.d);
        case JT_STRING:
            // Text keeps the low 32 bits of the 64-bit reading, so "-1" gives 4294967295.
            return static_cast<uint32_t>(TextToInt64(*m_u.s));
        default:
            return 0;
    }
}

int64_t JSONValue::AsInt64() const {
    switch (m_type) {
        case JT_INT:
            return m_u.i;
        case JT_UINT:
            return m_u.u;
        case JT_INT64:
            return m_u.i64;
        case JT_UINT64:
            return static_cast<int64_t>(m_u.u64);
        case JT_BOOL:
            return m_u.b ? 1 : 0;
        case JT_DOUBLE:
            return DoubleTo<int64_t>(m_u.d);
        case JT_STRING:
            return TextToInt64(*m_u.s);
        default:
            return 0;
    }
}

uint64_t JSONValue::AsUInt64() const {
    switch (m_type) {
        case JT_INT:
            // The signed 32-bit value is sign-extended first, so -1 gives 2^64-1.
            return static_cast<uint64_t>(static_cast<int64_t>(m_u.i));
        case JT_UINT:
            return m_u.u;
        case JT_INT64:
            return static_cast<uint64_t>(m_u.i64);
        case JT_UINT64:
            return m_u.u64;
        case JT_BOOL:
            return m_u.b ? 1 : 0;
        case JT_DOUBLE:
            return DoubleTo<uint64_t>(m_u.d);
        case JT_STRING:
            return static_cast<uint64_t>(TextToInt64(*m_u.s));
        default:
            return 0;
    }
}

bool JSONValue::AsBool() const {
    switch (m_type) {
        case JT_INT:
            return m_u.i != 0;
        case JT_UINT:
            return m_u.u != 0;
        case JT_INT64:
            return m_u.i64 != 0;
        case JT_UINT64:
            return m_u.u64 != 0;
        case JT_BOOL:
            return m_u.b;
        case JT_DOUBLE:
            return m_u.d != 0.0;
        case JT_STRING:
            // Text is true only when it reads as a nonzero number: "true" and "abc" read as 0 and
            // give false, and " 7" gives true.
            return SaturateInt32(TextToInt64(*m_u.s)) != 0;
        case JT_OBJECT:
        case JT_ARRAY:
            // Containers count as true even when empty or when their handle is null.
            return true;
        default:
            return false;
    }
}

double JSONValue::AsDouble() const {
    switch (m_type) {
        case JT_INT:
            return m_u.i;
        case JT_UINT:
            return m_u.u;
        case JT_INT64:
            return static_cast<double>(m_u.i64);
        case JT_UINT64:
            return static_cast<double>(m_u.u64);
        case JT_BOOL:
            return m_u.b ? 1.0 : 0.0;
        case JT_DOUBLE:
            return m_u.d;
        case JT_STRING:
            // Unlike the integer conversions, this reads fractions and exponents: "1.5e2" gives
            // 150.0, and text with no leading number gives 0.0.
            return strtod(m_u.s->c_str(), nullptr);
        default:
            return 0.0;
    }
}

std::string JSONValue::AsString() const {
    char buf[32];
    switch (m_type) {
        case JT_INT:
            // 32 bytes hold any 64-bit decimal with its sign and terminator, so these snprintf
            // calls never cut the number short.
            snprintf(buf, sizeof buf, "%d", m_u.i);
            return buf;
        case JT_UINT:
            snprintf(buf, sizeof buf, "%u", m_u.u);
            return buf;
        case JT_INT64:
            snprintf(buf, sizeof buf, "%" PRId64, m_u.i64);
            return buf;
        case JT_UINT64:
            snprintf(buf, sizeof buf, "%" PRIu64, m_u.u64);
            return buf;
        case JT_BOOL:
            // Bools become "1" and "0", which AsBool reads back as the same truth.
            return m_u.b ? "1" : "0";
        case JT_DOUBLE: {
            // Fixed notation may need more than 32 bytes (1e300).
            int n = snprintf(nullptr, 0, "%f", m_u.d);
            std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
            if (n > 0) snprintf(&out[0], out.size() + 1, "%f", m_u.d);
            return out;
        }
        case JT_STRING:
            return *m_u.s;
        // A container's text is its JSON form, so storing one as text keeps its content.
        case JT_OBJECT:
        case JT_ARRAY:
            return SerializeJSON(*this);
        default:
            return std::string();
    }
}

// Returns a reference into the payload, valid until this value's tag or text changes; every other
// tag gets a function-static empty string.
const std::string& JSONValue::GetStringRef() const {
    static const std::string empty;
    return m_type == JT_STRING ? *m_u.s : empty;
}

// ---- access ----

namespace {
// Fresh per call and per thread: writes through it are lost, and no two threads share it.
JSONObject& LostObject() {
    thread_local JSONObject object;
    // Release drops the holder that any earlier caller created, so each call hands back a null
    // handle.
    object.Release();
    return object;
}
JSONArray& LostArray() {
    thread_local JSONArray array;
    array.Release();
    return array;
}
}  // namespace

JSONObject& JSONValue::GetObject() { return m_type == JT_OBJECT ? m_u.o : LostObject(); }
JSONArray& JSONValue::GetArray() { return m_type == JT_ARRAY ? m_u.a : LostArray(); }
const JSONObject& JSONValue::GetObject() const { return m_type == JT_OBJECT ? m_u.o : LostObject(); }
const JSONArray& JSONValue::GetArray() const { return m_type == JT_ARRAY ? m_u.a : LostArray(); }

namespace {
// A plain decimal position; SIZE_MAX (never an element) for anything else.
size_t ArrayPosition(const std::string& key) {
    // Accepts only all-digit text that starts with a digit: "3" gives 3, while "-1", " 3", "3x",
    // "" and anything strtoull reports as out of range give SIZE_MAX.
    const char* p = key.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long index = strtoull(p, &end, 10);
    bool digits = !key.empty() && key[0] >= '0' && key[0] <= '9' && end && *end == '\0' && errno == 0;
    return digits && index < SIZE_MAX ? static_cast<size_t>(index) : SIZE_MAX;
}
}  // namespace

JSONValue& JSONValue::operator[](const std::string& key) {
    if (m_type == JT_OBJECT) return m_u.o[key];
    // The array gives a throw-away Null for a position it does not have.
    if (m_type == JT_ARRAY) return m_u.a[ArrayPosition(key)];
    // Scalars return themselves, so v["a"]["b"] on a number is that number, and a write through it
    // replaces this value.
    return *this;
}

JSONValue& JSONValue::operator[](const char* key) { return (*this)[std::string(key ? key : "")]; }

bool JSONValue::operator==(const JSONValue& other) const {
    switch (m_type) {
        case JT_NULL:
            // A Null on the left equals 0, false, text that reads as 0, and Null. Containers on
            // the right read as 0 through AsInt, so they equal Null too.
            return other.AsInt() == 0;
        case JT_INT:
            return m_u.i == other.AsInt();
        case JT_UINT:
            return m_u.u == other.AsUInt();
        case JT_INT64:
            return m_u.i64 == other.AsInt64();
        case JT_UINT64:
            return m_u.u64 == other.AsUInt64();
        case JT_BOOL:
            return m_u.b == other.AsBool();
        case JT_DOUBLE:
            return m_u.d == other.AsDouble();
        case JT_STRING:
            // Text is compared with the other's AsString form, so "1" equals the integer 1 and
            // also the bool true.
            return *m_u.s == other.AsString();
        case JT_OBJECT:
            // Containers compare by holder identity, not by content.
            return other.m_type == JT_OBJECT && m_u.o.SameHolder(other.m_u.o);
        case JT_ARRAY:
            return other.m_type == JT_ARRAY && m_u.a.SameHolder(other.m_u.a);
    }
    // Reached only for a tag outside the enum.
    return false;
}

const JSONValue& JSONValue::Get(const std::string& key) const {
    static const JSONValue absent;
    if (m_type == JT_OBJECT) return m_u.o.Get(key);
    if (m_type == JT_ARRAY) {
        size_t position = ArrayPosition(key);
        // The position is checked against Size before indexing, so an out-of-range or non-numeric
        // key returns the function-static Null and leaves the array untouched.
        return position < m_u.a.Size() ? m_u.a[position] : absent;
    }
    return absent;
}

const JSONValue& JSONValue::Get(const char* key) const { return Get(std::string(key ? key : "")); }

bool JSONValue::operator==(const char* text) const { return AsString() == (text ? text : ""); }
bool JSONValue::operator==(const std::string& text) const {
    // A String tag compares directly, without building a copy through AsString.
    if (m_type == JT_STRING) return *m_u.s == text;
    return AsString() == text;
}

// ---- shared handles ----

template <typename Holder>
JSONHandle<Holder>::JSONHandle(const JSONHandle& other) : m_holder(other.m_holder) {
    // A copy adds one reference to the holder; a null holder stays null.
    if (m_holder) ++m_holder->refs;
}

template <typename Holder>
JSONHandle<Holder>& JSONHandle<Holder>::operator=(const JSONHandle& other) {
    // The new holder's count is raised before the old one's is dropped, so self-assignment, or two
    // handles on one holder, never lets the count reach zero in between.
    if (other.m_holder) ++other.m_holder->refs;
    Holder* old = m_holder;
    m_holder = other.m_holder;
    // When the last reference goes, the holder is handed to the per-thread free queue.
    if (old && --old->refs == 0) JSONFreeHolder(old);
    return *this;
}

template <typename Holder>
JSONHandle<Holder>& JSONHandle<Holder>::operator=(JSONHandle&& other) noexcept {
    // The moved-from handle ends up null, so its later destruction releases nothing, and the
    // holder's count stays as it was because its owner moves.
    if (this != &other) {
        Holder* old = m_holder;
        m_holder = other.m_holder;
        other.m_holder = nullptr;
        if (old && --old->refs == 0) JSONFreeHolder(old);
    }
    return *this;
}

template <typename Holder>
void JSONHandle<Holder>::Create() {
    Holder* old = m_holder;
    m_holder = new Holder;
    if (old && --old->refs == 0) JSONFreeHolder(old);
}

template <typename Holder>
void JSONHandle<Holder>::Release() {
    Holder* old = m_holder;
    m_holder = nullptr;
    if (old && --old->refs == 0) JSONFreeHolder(old);
}

template <typename Holder>
Holder* JSONHandle<Holder>::EnsureHolder() {
    // Gives a null handle its holder when it is first needed; an existing holder is returned
    // unchanged and its count is left alone.
    if (!m_holder) m_holder = new Holder;
    return m_holder;
}

template <typename Holder>
long JSONHandle<Holder>::GetRefCount() const {
    // A null handle reports 0 references.
    return m_holder ? m_holder->refs : 0;
}

// The template members are defined in this file, not in a header, so these lines emit their code
// for both holder types.
template class JSONHandle<JSONObjectHolder>;
template class JSONHandle<JSONArrayHolder>;
