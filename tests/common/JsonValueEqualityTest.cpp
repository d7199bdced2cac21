// Equality, typed setters and InitType of the JSON value, as the message builders and the
// operator console's forms use them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "json/JSONValue.h"

namespace {

// Each call makes a new object holder, so two calls give separate objects even with the same
// member.
JSONValue ObjectWith(const char* key, int value) {
    JSONValue v = MakeJSONObject();
    v[key] = value;
    return v;
}

// The rows expect containers to be equal only when they share one holder, never by content, while
// scalars of different kinds compare through their values: a number against text as text ("05" is
// not 5), true against a nonzero number, int 1 against 1.9 after truncation; Null equals the texts
// "0" and "abc" but not int 1.
TEST(JsonValueEquality, ValueTable) {
    JSONValue object = ObjectWith("a", 1);
    // A copy shares the holder of object, which is what makes the first row equal.
    JSONValue objectCopy = object;
    JSONValue twin = ObjectWith("a", 1);
    JSONValue array = MakeJSONArray();
    array.GetArray().PushBack(JSONValue(1));
    JSONValue arrayCopy = array;
    JSONValue otherArray = MakeJSONArray();
    otherArray.GetArray().PushBack(JSONValue(1));
    struct Row {
        const char* name;
        JSONValue left, right;
        bool equal;
    } rows[] = {
        {"copies of one object", object, objectCopy, true},
        {"separate identical objects", object, twin, false},
        {"copies of one array", array, arrayCopy, true},
        {"separate identical arrays", array, otherArray, false},
        {"object against its text", object, JSONValue(SerializeJSON(object)), false},
        {"int 5 == string \"5\"", JSONValue(5), JSONValue("5"), true},
        {"string \"5\" == int 5", JSONValue("5"), JSONValue(5), true},
        {"string \"05\" == int 5 (text compare)", JSONValue("05"), JSONValue(5), false},
        {"null == string \"0\"", JSONValue(), JSONValue("0"), true},
        {"null == string \"abc\"", JSONValue(), JSONValue("abc"), true},
        {"null != int 1", JSONValue(), JSONValue(1), false},
        {"null == null", JSONValue(), JSONValue(), true},
        {"bool true == int 7", JSONValue(true), JSONValue(7), true},
        {"bool false != int 7", JSONValue(false), JSONValue(7), false},
        {"double 1.5 == string \"1.5\"", JSONValue(1.5), JSONValue("1.5"), true},
        {"int 1 == double 1.9 (truncated)", JSONValue(1), JSONValue(1.9), true},
        {"uint64 == its text", JSONValue(9000000000000000000ULL), JSONValue("9000000000000000000"), true},
        {"int64 -3 == string \"-3\"", JSONValue(-3LL), JSONValue("-3"), true},
        {"string \"x\" != string \"y\"", JSONValue("x"), JSONValue("y"), false},
    };
    // Both operators are checked on each row so that != stays the negation of ==.
    for (const Row& r : rows) {
        EXPECT_EQ(r.left == r.right, r.equal) << r.name;
        EXPECT_EQ(r.left != r.right, !r.equal) << r.name;
    }
}

// A text literal must compare as text: with a bool overload beside it, a `const char*` would
// otherwise convert to bool first and "abc" would equal every true value.
TEST(JsonValueEquality, LiteralsKeepTheirKind) {
    // Each comparison is evaluated when the table is built; got holds its result.
    struct Row {
        const char* name;
        bool got, want;
    } rows[] = {
        {"string == same literal", JSONValue("abc") == "abc", true},
        {"bool true == \"abc\"", JSONValue(true) == "abc", false},
        {"int 1 == \"abc\"", JSONValue(1) == "abc", false},
        {"bool true == \"1\"", JSONValue(true) == "1", true},
        {"int 1 == true", JSONValue(1) == true, true},
        {"int 0 == false", JSONValue(0) == false, true},
        {"string \"abc\" == true", JSONValue("abc") == true, JSONValue("abc").AsBool()},
        {"string \"5\" == 5 (number, not bool)", JSONValue("5") == 5, true},
        {"string \"7\" == 5", JSONValue("7") == 5, false},
        {"int 2 == 2.0", JSONValue(2) == 2.0, true},
        {"std::string compare", JSONValue("q") == std::string("q"), true},
    };
    for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

// SetType only changes the tag, leaving an Object without a holder that writes as null, while
// InitType creates an empty holder and keeps one that is already there.
TEST(JsonValueEquality, SettersAndInitTypeTable) {
    struct Row {
        const char* name;
        // The rows' lambdas capture nothing, so each converts to this plain function pointer.
        void (*build)(JSONValue&);
        JSONType tag;
        const char* text;
    } rows[] = {
        {"InitType(Object) writes {}", [](JSONValue& v) { v.InitType(JT_OBJECT); }, JT_OBJECT, "{}"},
        {"SetType(Object) writes null", [](JSONValue& v) { v.SetType(JT_OBJECT); }, JT_OBJECT, "null"},
        {"InitType(Array) writes []", [](JSONValue& v) { v.InitType(JT_ARRAY); }, JT_ARRAY, "[]"},
        {"InitType keeps an existing object",
         [](JSONValue& v) {
             v = ObjectWith("k", 2);
             v.InitType(JT_OBJECT);
         },
         JT_OBJECT, "{\"k\":2}"},
        {"SetInt over a string",
         [](JSONValue& v) {
             v = JSONValue("text");
             // Setting a number over another kind replaces both the tag and the payload.
             v.SetInt(-5);
         },
         JT_INT, "-5"},
        {"SetUInt", [](JSONValue& v) { v.SetUInt(4000000000u); }, JT_UINT, "4000000000"},
        {"SetInt64 over an object",
         [](JSONValue& v) {
             v = ObjectWith("a", 1);
             v.SetInt64(-9000000000LL);
         },
         JT_INT64, "-9000000000"},
        {"SetDouble", [](JSONValue& v) { v.SetDouble(0.5); }, JT_DOUBLE, "0.5"},
        {"SetInt over an int keeps the tag",
         [](JSONValue& v) {
             v.SetInt(1);
             v.SetInt(2);
         },
         JT_INT, "2"},
    };
    for (const Row& r : rows) {
        // Every row starts from a default value, which is Null.
        JSONValue v;
        r.build(v);
        EXPECT_EQ(v.GetType(), r.tag) << r.name;
        EXPECT_EQ(SerializeJSON(v), r.text) << r.name;
    }
    // The nested group of a builder: created empty, then filled through the parent.
    JSONValue message = MakeJSONObject();
    // The member access inserts a Null member, and InitType turns it in place into an empty
    // object, so later writes through message reach the same group.
    message["storage"].InitType(JT_OBJECT);
    EXPECT_EQ(SerializeJSON(message), "{\"storage\":{}}");
    message["storage"]["path"] = "/srv";
    EXPECT_EQ(SerializeJSON(message), "{\"storage\":{\"path\":\"/srv\"}}");
}

// Indexing past the end of a JSONArray gives a Null that is not stored in it; writing to it
// changes neither the size nor the text.
TEST(JsonValueEquality, OutOfRangeArrayIndexIsADetachedNull) {
    JSONValue array = MakeJSONArray();
    array.GetArray().PushBack(JSONValue(1));
    JSONArray& a = array.GetArray();
    a[5] = JSONValue("written");
    EXPECT_TRUE(a[5].IsNull());
    EXPECT_EQ(a.Size(), 1u);
    EXPECT_EQ(SerializeJSON(array), "[1]");
    // A default JSONArray has no elements, so even index 0 is out of range and the write is lost.
    JSONArray empty;
    empty[0] = JSONValue(3);
    EXPECT_TRUE(empty[0].IsNull());
    EXPECT_EQ(empty.Size(), 0u);
}

}  // namespace
