/*
 * Tests the JSON value type end to end: a table of texts is parsed and written back, then single
 * tests pin down how numbers are classified, what every prefix of a nested document parses to, how
 * the As accessors convert each tag, how copies share containers and how indexing behaves per tag.
 * The parser is expected to keep whatever was complete before an error or a cut and to stop
 * nesting at 512 levels. Serialization writes object keys in byte order, NaN and infinity as null,
 * and a self-containing array only down to kJSONMaxDepth levels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "json/JSONValue.h"

namespace {

// Depth brackets opened, then depth closed, so Nested(2) is "[[]]".
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
};

std::vector<TextCase> TextCases() {
    using namespace std::string_literals;
    // Among others the rows expect a bare scalar to come back wrapped in an array, empty or
    // invalid text to give null, truncated text to keep only complete members and elements, a
    // repeated key to keep its last value, anything after the first root to be ignored, and
    // nesting past 512 to be cut to exactly 512.
    return {
        {"keys_in_byte_order", R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
        {"keys_shorter_prefix_first", R"({"ab":1,"a":2,"\u00e9":3,"z":4})",
         "{\"a\":2,\"ab\":1,\"z\":4,\"\xC3\xA9\":3}"},
        {"bare_uint", "5", "[5]"},
        {"bare_int", "-5", "[-5]"},
        {"bare_string", R"("hi")", R"(["hi"])"},
        {"bare_true", "true", "[true]"},
        {"bare_null", "null", "[null]"},
        {"empty_text", "", "null"},
        {"blank_text", " \n\t", "null"},
        {"nonsense", "nonsense", "null"},
        {"repeated_key_keeps_last", R"({"a":1,"a":2})", R"({"a":2})"},
        {"repeated_key_apart_keeps_last", R"({"b":1,"a":2,"b":3,"a":{"x":4}})", R"({"a":{"x":4},"b":3})"},
        {"many_keys_reversed_with_repeats",
         [] {
             // Counting i down from 99 writes each key k10 to k59 twice: k59 first gets 99 (99 %
             // 50 + 10 = 59), then 49 when i reaches 49, and the later value is the one kept.
             std::string s = "{";
             for (int i = 99; i >= 0; --i) s += "\"k" + std::to_string(i % 50 + 10) + "\":" + std::to_string(i) + ",";
             s.back() = '}';
             return s;
         }(),
         [] {
             std::string s = "{";
             // The kept values are the lower ones, so key kN holds N - 10, e.g. k59 holds 49.
             for (int k = 10; k < 60; ++k) s += "\"k" + std::to_string(k) + "\":" + std::to_string(k - 10) + ",";
             s.back() = '}';
             return s;
         }()},
        {"truncated_in_member", R"({"x":[1,2,{"y":)", R"({"x":[1,2,{}]})"},
        {"truncated_array", "[1,2", "[1,2]"},
        {"truncated_after_key", R"({"a":)", "{}"},
        {"second_root_ignored", "[1,2] [3]", "[1,2]"},
        {"object_then_text", R"({"a":1} x)", R"({"a":1})"},
        {"blanks_dropped", " [ 1 , { \"k\" : \"v\" } ]\n", R"([1,{"k":"v"}])"},
        {"empty_containers", R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
        {"uint32_max", "[4294967295]", "[4294967295]"},
        {"above_uint32", "[4294967296]", "[4294967296]"},
        {"int32_min", "[-2147483648]", "[-2147483648]"},
        {"below_int32", "[-2147483649]", "[-2147483649]"},
        {"uint64_max", "[18446744073709551615]", "[18446744073709551615]"},
        {"two_to_64_is_double", "[18446744073709551616]", "[18446744073709553000.0]"},
        {"int64_min", "[-9223372036854775808]", "[-9223372036854775808]"},
        {"below_int64_is_double", "[-9223372036854775809]", "[-9223372036854776000.0]"},
        {"double_too_big_stops", "[1,1e400,2]", "[1]"},
        {"doubles_shortest", "[3.0,0.1,3.5,1e2,-0.0]", "[3.0,0.1,3.5,100.0,-0.0]"},
        {"nul_escape_cuts_string", R"(["a\u0000b"])", R"(["a"])"},
        {"only_nul", R"("\u0000")", R"([""])"},
        {"invalid_utf8_hashes", "[\"\xC3\x28\"]", R"(["##"])"},
        {"invalid_utf8_key_hashes", "{\"\xFF\xFEk\":1}", R"({"###":1})"},
        {"cut_utf8_sequence", "[\"ab\xE2\x82\"]", R"(["####"])"},
        {"cyrillic_unchanged", "[\"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\"]",
         "[\"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\"]"},
        {"escapes", R"(["\"\\\/\b\f\n\r\t\u0001\u001f\u007f"])", "[\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001F\x7F\"]"},
        {"surrogate_pair", R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
        {"depth_512_kept", Nested(512), Nested(512)},
        {"depth_513_cut_to_512", Nested(513), Nested(512)},
        {"depth_million_cut_to_512", std::string(1000000, '['), Nested(512)},
        {"deep_objects_cut",
         [] {
             std::string s;
             // A hundred thousand object openings, none of them ever closed.
             for (int i = 0; i < 100000; ++i) s += "{\"a\":";
             return s;
         }(),
         [] {
             std::string s;
             // 511 wrapping objects plus the empty innermost one make 512 levels, the expected
             // cut.
             for (int i = 0; i < 511; ++i) s += "{\"a\":";
             s += "{}";
             for (int i = 0; i < 511; ++i) s += "}";
             return s;
         }()},
    };
}

TEST(JsonValue, ParseThenSerialiseTable) {
    for (const TextCase& c : TextCases()) {
        EXPECT_EQ(SerializeJSON(ParseJSON(c.input)), c.expected) << c.name;
        // The zero-terminated and byte-string entry points agree.
        if (c.input.find('\0') == std::string::npos) {
            EXPECT_EQ(SerializeJSON(ParseJSON(c.input.c_str())), c.expected) << c.name;
        }
    }
}

// The rows expect the narrowest tag that holds the number: JT_UINT for a non-negative 32-bit
// value, JT_INT for a negative one, the 64-bit tags beyond that, and JT_DOUBLE for a fraction, an
// exponent or anything past the unsigned 64-bit range.
TEST(JsonValue, NumbersTakeTheReadersClassification) {
    struct Case {
        const char* text;
        JSONType type;
    } cases[] = {
        {"[5]", JT_UINT},     {"[-5]", JT_INT},     {"[4294967296]", JT_UINT64},          {"[-2147483649]", JT_INT64},
        {"[5.0]", JT_DOUBLE}, {"[1e3]", JT_DOUBLE}, {"[18446744073709551616]", JT_DOUBLE}};
    for (const Case& c : cases) {
        JSONValue v = ParseJSON(c.text);
        ASSERT_EQ(v.GetType(), JT_ARRAY) << c.text;
        EXPECT_EQ(v.GetArray()[0].GetType(), c.type) << c.text;
    }
}

// A day schedule as the server sends it: nested blocks and items with every kind of scalar.
const char* kSchedule = R"({"id":"sch-2031-05-04","date":"2031-05-04","version":17,"tz":-180,"volume":0.85,)"
                        R"("blocks":[{"start":"08:00:00","end":"12:00:00","type":"music","shuffle":true,)"
                        R"("playlist":"pl-77","items":[{"id":101,"file":"a\/b.mp3","len":183.5,"gain":-3},)"
                        R"({"id":102,"file":"\u041f\u0435\u0441\u043d\u044f.mp3","len":201,"gain":null}]},)"
                        R"({"start":"12:00:00","type":"ad","shuffle":false,"items":[{"id":4294967296,)"
                        R"("file":"ad \"one\".mp3","len":30.25,"hours":[9,10,11,12]}]}],"hourly_volume":[)"
                        R"(0.5,0.5,0.6,0.7,1,1,1,1,0.9,0.8,0.7,0.6],"notes":"line1\nline2","empty":{},"list":[]})";

// True when `part` could be what a cut-off copy of `full` parses to: same containers, a prefix of
// the elements and a subset of the members, the last number possibly cut short.
bool IsPartialOf(const JSONValue& part, const JSONValue& full) {
    // Tags may differ only between numbers, and only when the part's text is a prefix of the full
    // one's: "len":183.5 cut after 183 parses as the unsigned 183, and "183" is a prefix of
    // "183.5".
    if (part.GetType() != full.GetType()) {
        if (part.IsNumber() && full.IsNumber()) {
            std::string p = SerializeJSON(part), f = SerializeJSON(full);
            return f.compare(0, p.size(), p) == 0;
        }
        return false;
    }
    if (part.IsObject()) {
        for (const auto& member : part.GetObject()) {
            // Checked first because the non-const operator[] would insert a missing member rather
            // than fail.
            if (!full.GetObject().HasMember(member.first)) return false;
            if (!IsPartialOf(member.second, const_cast<JSONValue&>(full).GetObject()[member.first])) return false;
        }
        return true;
    }
    if (part.IsArray()) {
        const JSONArray& p = part.GetArray();
        const JSONArray& f = full.GetArray();
        // An array may be shorter than the full one, never longer; its elements are then compared
        // position by position.
        if (p.Size() > f.Size()) return false;
        for (size_t i = 0; i < p.Size(); ++i)
            if (!IsPartialOf(p[i], f[i])) return false;
        return true;
    }
    std::string p = SerializeJSON(part), f = SerializeJSON(full);
    return part.IsNumber() ? f.compare(0, p.size(), p) == 0 : p == f;
}

// Counts scalars, Null included; empty objects and arrays add nothing.
size_t CountLeaves(const JSONValue& v) {
    if (v.IsObject()) {
        size_t n = 0;
        for (const auto& m : v.GetObject()) n += CountLeaves(m.second);
        return n;
    }
    if (v.IsArray()) {
        size_t n = 0;
        for (const JSONValue& e : v.GetArray()) n += CountLeaves(e);
        return n;
    }
    return 1;
}

TEST(JsonValue, EveryPrefixOfAScheduleGivesThePartialTree) {
    const std::string text = kSchedule;
    JSONValue full;
    ASSERT_TRUE(ParseJSONChecked(text, full));
    ASSERT_TRUE(full.IsObject());
    size_t fullLeaves = CountLeaves(full);
    ASSERT_GT(fullLeaves, 40u);

    size_t lastLeaves = 0;
    // The full text is left out; the longest prefix lacks only the closing brace.
    for (size_t cut = 0; cut < text.size(); ++cut) {
        JSONValue part = ParseJSON(text.substr(0, cut));
        if (cut == 0) {
            ASSERT_TRUE(part.IsNull());
            continue;
        }
        ASSERT_TRUE(IsPartialOf(part, full)) << "cut at " << cut << ": " << SerializeJSON(part);
        // Nothing that was complete before the cut disappears as the cut moves on
        // (a number at the very end may be cut short, but is never dropped).
        size_t leaves = part.IsNull() ? 0 : CountLeaves(part);
        // The count may fall by at most one between neighbouring cuts.
        ASSERT_GE(leaves + 1, lastLeaves) << "cut at " << cut;
        lastLeaves = leaves;
        // What we write from a partial tree is itself valid JSON.
        JSONValue again;
        // Even a tree from cut text must serialize to something the checked parser accepts.
        ASSERT_TRUE(ParseJSONChecked(SerializeJSON(part), again)) << "cut at " << cut;
    }
    // The document ends in the empty "list", which has no leaves, so the prefix lacking only the
    // last brace already holds all of them.
    EXPECT_EQ(lastLeaves, fullLeaves);
    EXPECT_EQ(SerializeJSON(ParseJSON(text)), SerializeJSON(full));
}

struct Conversion {
    const char* name;
    JSONValue value;
    int32_t i;
    uint32_t u;
    int64_t i64;
    uint64_t u64;
    bool b;
    double d;
    const char* s;
};

// Worked numbers from the rows: signed values wrap when read unsigned, so -5 as uint32 is 2^32 - 5
// = 4294967291; doubles are truncated toward zero and clamped to each range, NaN giving 0 and
// negatives 0 when unsigned; text is read as a leading number, so "true" is false and
// "99999999999" as uint32 is 99999999999 - 23 * 4294967296 = 1215752191.
TEST(JsonValue, ConversionsByTag) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const int64_t i64max = INT64_MAX, i64min = INT64_MIN;
    const uint64_t u64max = UINT64_MAX;
    JSONObject object;
    object["a"] = 1;
    JSONArray array;
    array.PushBack(JSONValue(true));
    const Conversion table[] = {
        {"null", JSONValue(), 0, 0, 0, 0, false, 0.0, ""},
        {"int", JSONValue(-5), -5, 4294967291u, -5, 18446744073709551611ull, true, -5.0, "-5"},
        {"int_zero", JSONValue(0), 0, 0, 0, 0, false, 0.0, "0"},
        {"uint", JSONValue(4294967295u), -1, 4294967295u, 4294967295ll, 4294967295ull, true, 4294967295.0,
         "4294967295"},
        {"int64", JSONValue(int64_t(-4294967297ll)), -1, 4294967295u, -4294967297ll, 18446744069414584319ull, true,
         -4294967297.0, "-4294967297"},
        {"uint64_max", JSONValue(u64max), -1, 4294967295u, -1, u64max, true, 18446744073709551615.0,
         "18446744073709551615"},
        {"bool_true", JSONValue(true), 1, 1, 1, 1, true, 1.0, "1"},
        {"bool_false", JSONValue(false), 0, 0, 0, 0, false, 0.0, "0"},
        {"double", JSONValue(3.5), 3, 3, 3, 3, true, 3.5, "3.500000"},
        {"double_negative", JSONValue(-2.9), -2, 0, -2, 0, true, -2.9, "-2.900000"},
        {"double_huge", JSONValue(1e20), INT32_MAX, UINT32_MAX, i64max, u64max, true, 1e20,
         "100000000000000000000.000000"},
        {"double_huge_negative", JSONValue(-1e20), INT32_MIN, 0, i64min, 0, true, -1e20,
         "-100000000000000000000.000000"},
        {"double_nan", JSONValue(nan), 0, 0, 0, 0, true, nan, "nan"},
        {"double_inf", JSONValue(inf), INT32_MAX, UINT32_MAX, i64max, u64max, true, inf, "inf"},
        {"text_leading_number", JSONValue("42abc"), 42, 42, 42, 42, true, 42.0, "42abc"},
        {"text_blanks_and_sign", JSONValue("  -7"), -7, 4294967289u, -7, 18446744073709551609ull, true, -7.0, "  -7"},
        {"text_true_is_false", JSONValue("true"), 0, 0, 0, 0, false, 0.0, "true"},
        {"text_two_is_true", JSONValue("2"), 2, 2, 2, 2, true, 2.0, "2"},
        {"text_fraction", JSONValue("3.9"), 3, 3, 3, 3, true, 3.9, "3.9"},
        {"text_above_int32", JSONValue("99999999999"), INT32_MAX, 1215752191u, 99999999999ll, 99999999999ull, true,
         99999999999.0, "99999999999"},
        {"text_above_int64", JSONValue("18446744073709551615"), INT32_MAX, 4294967295u, i64max, 9223372036854775807ull,
         true, 18446744073709551615.0, "18446744073709551615"},
        {"text_below_int64", JSONValue("-99999999999999999999"), INT32_MIN, 0, i64min, 9223372036854775808ull, true,
         -99999999999999999999.0, "-99999999999999999999"},
        {"text_empty", JSONValue(""), 0, 0, 0, 0, false, 0.0, ""},
        {"object", JSONValue(object), 0, 0, 0, 0, true, 0.0, R"({"a":1})"},
        {"array", JSONValue(array), 0, 0, 0, 0, true, 0.0, "[true]"},
    };
    for (const Conversion& c : table) {
        EXPECT_EQ(c.value.AsInt(), c.i) << c.name;
        EXPECT_EQ(c.value.AsUInt(), c.u) << c.name;
        EXPECT_EQ(c.value.AsInt64(), c.i64) << c.name;
        EXPECT_EQ(c.value.AsUInt64(), c.u64) << c.name;
        EXPECT_EQ(c.value.AsBool(), c.b) << c.name;
        if (std::isnan(c.d)) {
            EXPECT_TRUE(std::isnan(c.value.AsDouble())) << c.name;
        } else {
            EXPECT_DOUBLE_EQ(c.value.AsDouble(), c.d) << c.name;
        }
        EXPECT_EQ(c.value.AsString(), c.s) << c.name;
        // Every value, Null included, equals its own AsString text; for Null that is "".
        EXPECT_TRUE(c.value == c.s) << c.name;
    }
}

TEST(JsonValue, NanAndInfinityAreWrittenAsNull) {
    JSONArray a;
    a.PushBack(JSONValue(1));
    a.PushBack(JSONValue(std::numeric_limits<double>::quiet_NaN()));
    a.PushBack(JSONValue(-std::numeric_limits<double>::infinity()));
    a.PushBack(JSONValue(2));
    // Both non-finite doubles become null in place, so their neighbours keep their positions.
    EXPECT_EQ(SerializeJSON(JSONValue(a)), "[1,null,null,2]");
    JSONObject o;
    o["x"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(SerializeJSON(JSONValue(o)), R"({"x":null})");
}

TEST(JsonValue, ContainersAreSharedOnCopy) {
    JSONValue first = ParseJSON(R"({"a":1})");
    // second shares first's object holder, so the member added through it shows in first and the
    // count is 2.
    JSONValue second = first;
    second["b"] = "two";
    EXPECT_EQ(SerializeJSON(first), R"({"a":1,"b":"two"})");
    EXPECT_EQ(first.GetObject().GetRefCount(), 2);
    EXPECT_TRUE(first.GetObject().SameHolder(second.GetObject()));

    // Text is copied, not shared.
    JSONValue text("abc");
    JSONValue textCopy = text;
    textCopy.SetString("xyz");
    EXPECT_EQ(text.AsString(), "abc");

    // SetObject on an Object value reassigns its handle and drops the old holder's reference.
    JSONObject other;
    other["z"] = true;
    second.SetObject(other);
    EXPECT_EQ(first.GetObject().GetRefCount(), 1);
    EXPECT_EQ(SerializeJSON(second), R"({"z":true})");

    // A null handle writes as null, not {} or [].
    JSONValue nullObject;
    nullObject.SetType(JT_OBJECT);
    EXPECT_EQ(SerializeJSON(nullObject), "null");
    JSONValue nullArray;
    nullArray.SetType(JT_ARRAY);
    EXPECT_EQ(SerializeJSON(nullArray), "null");

    // SetType to the same tag keeps the payload; to another tag empties it.
    first.SetType(JT_OBJECT);
    EXPECT_EQ(SerializeJSON(first), R"({"a":1,"b":"two"})");
    first.SetType(JT_STRING);
    EXPECT_EQ(SerializeJSON(first), R"("")");
}

// On a value of another tag, GetObject and GetArray return handles not attached to it: what is
// written through them is lost, and the value still writes as "abc".
TEST(JsonValue, HandlesForOtherTagsAreThrowAway) {
    JSONValue text("abc");
    text.GetObject()["lost"] = 1;
    EXPECT_FALSE(text.GetObject().HasMember("lost"));
    EXPECT_TRUE(text.GetObject().IsNull());
    text.GetArray().PushBack(JSONValue(1));
    EXPECT_EQ(text.GetArray().Size(), 0u);
    EXPECT_EQ(SerializeJSON(text), R"("abc")");
}

TEST(JsonValue, IndexingByTag) {
    JSONValue arr = ParseJSON("[10,20,30]");
    EXPECT_EQ(arr["1"].AsInt(), 20);
    // Positions that are not there give a Null that is not part of the array.
    for (const char* bad : {"3", "-1", "99999999999999999999", "x", "", "1x"}) {
        JSONValue& v = arr[bad];
        EXPECT_TRUE(v.IsNull()) << bad;
        // Writes to these detached Nulls never reach the array, whose text stays unchanged.
        v = 5;
    }
    EXPECT_EQ(SerializeJSON(arr), "[10,20,30]");
    EXPECT_TRUE(arr.GetArray()[3].IsNull());

    // Indexing a String or Null yields the value itself and creates nothing.
    JSONValue s("text");
    EXPECT_EQ(&s["k"], &s);
    JSONValue n;
    EXPECT_EQ(&n["k"], &n);
    EXPECT_TRUE(n.IsNull());

    // An Object inserts a Null member on access.
    JSONValue o = ParseJSON("{}");
    EXPECT_TRUE(o["k"].IsNull());
    EXPECT_EQ(SerializeJSON(o), R"({"k":null})");
    // Compared against literals, the new Null member equals the empty text and differs from "x".
    EXPECT_TRUE(o["k"] == "");
    EXPECT_TRUE(o["k"] != "x");
}

// Each PushBack takes an element of the very array it grows, so the argument must stay valid while
// the storage may move.
TEST(JsonValue, PushBackOfOwnElementWhileGrowing) {
    JSONArray a;
    a.PushBack(JSONValue(std::string(100, 'x')));
    JSONObject o;
    o["k"] = "v";
    a.PushBack(JSONValue(o));
    // a starts as [text, object]; taking a[Size - 2] each time alternates text and object, adding
    // 100 of each.
    for (int i = 0; i < 200; ++i) a.PushBack(a[a.Size() - 2]);
    ASSERT_EQ(a.Size(), 202u);
    for (size_t i = 0; i < a.Size(); ++i) {
        if (a[i].IsString()) {
            EXPECT_EQ(a[i].AsString(), std::string(100, 'x')) << i;
        } else {
            EXPECT_TRUE(a[i].GetObject().SameHolder(o)) << i;
        }
    }
    // 101 object elements (the original plus 100 copies) and o itself give 102 references.
    EXPECT_EQ(o.GetRefCount(), 102);
    a.Reallocate(1000);
    EXPECT_EQ(a.Size(), 202u);
    // Releasing the array drops its 101 references, leaving only o's.
    a.Release();
    EXPECT_EQ(o.GetRefCount(), 1);
}

TEST(JsonValue, AssigningASubtreeOfItself) {
    JSONValue v = ParseJSON(R"({"a":{"b":[1,{"c":"deep"}]}})");
    // The right side lives inside v, so the subtree has to stay alive while v is replaced by it.
    v = v["a"];
    EXPECT_EQ(SerializeJSON(v), R"({"b":[1,{"c":"deep"}]})");
    v = v["b"]["1"]["c"];
    EXPECT_EQ(SerializeJSON(v), R"("deep")");
}

TEST(JsonValue, DeepTreesBuiltInCodeAreWrittenAndFreedWithoutRecursion) {
    const size_t depth = 1000000;
    JSONValue root;
    {
        JSONArray outer;
        // A default JSONArray handle has no holder; Create gives it one, so each level writes as
        // brackets and not as null.
        outer.Create();
        root = JSONValue(outer);
        // Handles share the holder, so pushing through cur links each new level under root.
        JSONArray cur = outer;
        for (size_t i = 1; i < depth; ++i) {
            JSONArray inner;
            inner.Create();
            cur.PushBack(JSONValue(inner));
            cur = inner;
        }
    }
    std::string text = SerializeJSON(root);
    // One [ and one ] per level: 2 * 1000000 characters.
    EXPECT_EQ(text.size(), 2 * depth);
    EXPECT_EQ(text.substr(0, 3), "[[[");
    root = JSONValue();  // frees a million nested holders
    EXPECT_TRUE(root.IsNull());
}

TEST(JsonValue, ContainerHoldingItselfIsWrittenOnceThenAsNull) {
    JSONArray a;
    a.PushBack(JSONValue(1));
    // The array now holds a handle to its own holder, so writing it would never reach an end on
    // its own.
    a.PushBack(JSONValue(a));
    std::string expected;
    // Every level writes 1 and then the same array again, until kJSONMaxDepth levels end in null.
    for (size_t i = 0; i < kJSONMaxDepth; ++i) expected += "[1,";
    expected += "null" + std::string(kJSONMaxDepth, ']');
    EXPECT_EQ(SerializeJSON(JSONValue(a)), expected);
    a[1] = JSONValue();  // break the loop so the holder can be freed
    EXPECT_EQ(a.GetRefCount(), 1);
}

// A failed checked parse must still fill the value with the partial tree, set an offset and a
// message, and log a warning naming the offset; e.g. "[1,2" ends without a closing bracket, so the
// offset is 4, the length of the text, and the partial is [1,2].
TEST(JsonValue, CheckedParseReportsErrorAndOffset) {
    CLogger logger;
    LogCapture log(logger);
    struct Case {
        std::string text;
        bool ok;
        size_t offset;
        const char* message;
        std::string partial;
    } cases[] = {
        {R"({"a":[1,2]})", true, 0, "", R"({"a":[1,2]})"},
        {"[1,2", false, 4, "Missing a comma or ']'", "[1,2]"},
        {"", false, 0, "empty", "null"},
        {"[1] 2", false, 4, "must not be followed", "[1]"},
        {"[1,1e400]", false, 3, "too big", "[1]"},
        {Nested(513), false, 512, "deeper than 512", Nested(512)},
        {"[\"a\x01\"]", false, 3, "Invalid", "[]"},
    };
    for (const Case& c : cases) {
        JSONValue v;
        JSONParseError error;
        EXPECT_EQ(ParseJSONChecked(c.text, v, &error, &logger), c.ok) << c.text.substr(0, 20);
        EXPECT_EQ(SerializeJSON(v), c.partial) << c.text.substr(0, 20);
        if (c.ok) continue;
        EXPECT_EQ(error.offset, c.offset) << c.text.substr(0, 20);
        EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
        // The warning goes to the logger handed to the parser and names the same offset.
        EXPECT_TRUE(log.Has("WARNING", "offset " + std::to_string(c.offset))) << log.All();
    }
}

// ValidUTF8OrHashes replaces each byte of a broken sequence with #, so a cut three-byte sequence
// becomes "###"; QuoteJSONString applies the same check, escapes quotes and backslashes, and stops
// writing at a NUL.
TEST(JsonValue, Utf8CheckAndQuoting) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string checked;
        std::string quoted;
    } cases[] = {
        {"plain", "plain", R"("plain")"},
        {"say \"hi\"\\", "say \"hi\"\\", R"("say \"hi\"\\")"},
        {"\xC3\x28", "##", R"("##")"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"\xF0\x9F\x98", "###", R"("###")"},
        {"\x80", "#", R"("#")"},
        {"\xF8\x88\x80\x80\x80", "#####", R"("#####")"},
        // Only the structure is checked: overlong forms and surrogates pass.
        {"\xC0\xAF", "\xC0\xAF", "\"\xC0\xAF\""},
        {"\xED\xA0\x80", "\xED\xA0\x80", "\"\xED\xA0\x80\""},
        // Bytes behind a NUL are not checked, but count in the hash run.
        {"a\0\xFF"s, "a\0\xFF"s, R"("a")"},
        {"\xFF\0b"s, "###", R"("###")"},
        {"", "", R"("")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ValidUTF8OrHashes(c.text), c.checked);
        EXPECT_EQ(QuoteJSONString(c.text), c.quoted);
    }
}

}  // namespace

TEST(JsonValue, MemberReferenceSurvivesInserts) {
    JSONValue o = ParseJSON(R"({"m":"kept","z":[1]})");
    JSONValue& kept = o["m"];
    const JSONValue* where = &kept;
    // Keys before, between and after, enough to outgrow any small buffer many times over.
    for (int i = 0; i < 500; ++i) o["k" + std::to_string(i)] = i;
    // 50 more keys, A0 to X49, all sorting before "k0" and "m" in byte order.
    for (int i = 0; i < 50; ++i) o[std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i)] = i;
    EXPECT_EQ(&o["m"], where);
    EXPECT_EQ(kept.AsString(), "kept");
    kept = "changed";
    EXPECT_EQ(o.Get("m").AsString(), "changed");
    // m and z, 500 k keys and 50 capital ones: 552 members.
    EXPECT_EQ(o.GetObject().Size(), 552u);
    // Iteration and the text keep byte order of the keys.
    std::string last;
    for (const auto& member : o.GetObject()) {
        EXPECT_TRUE(last.empty() || JSONObject::KeyLess(last, member.first)) << last << " " << member.first;
        last = member.first;
    }
    EXPECT_EQ(SerializeJSON(ParseJSON(SerializeJSON(o))), SerializeJSON(o));
}

// The target is a new key and the right side may be inserted too, so the assignment must survive
// both insertions.
TEST(JsonValue, AssigningOneMemberToAnotherThatIsInserted) {
    struct Case {
        const char* name;
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"before", R"({"b":{"x":[1,2]}})", R"({"a":{"x":[1,2]},"b":{"x":[1,2]}})"},
        {"after", R"({"b":"text"})", R"({"b":"text","c":"text"})"},
        {"from_absent", R"({"q":1})", R"({"a":null,"b":null,"q":1})"},
    };
    for (const Case& c : cases) {
        JSONValue o = ParseJSON(c.input);
        // Only "after" uses c, a key sorting after b; the others insert a in front of it.
        std::string target = std::string(c.name) == "after" ? "c" : "a";
        JSONObject& object = o.GetObject();
        // In from_absent both "a" and "b" are missing, so both end up as Null members.
        object[target] = object["b"];
        EXPECT_EQ(SerializeJSON(o), c.expected) << c.name;
    }
}

// Get on a const value and Find never insert: missing keys, positions past the end and lookups on
// a scalar all give Null, and the text at the end is unchanged.
TEST(JsonValue, ConstLookupNeverInserts) {
    const JSONValue o = ParseJSON(R"({"id_list":[1,2],"n":5})");
    EXPECT_EQ(o.Get("n").AsInt(), 5);
    EXPECT_TRUE(o.Get("hash_list").IsNull());
    EXPECT_TRUE(o.Get("id_list").Get("1") == "2");
    EXPECT_TRUE(o.Get("id_list").Get("2").IsNull());
    EXPECT_TRUE(o.Get("n").Get("x").IsNull());
    EXPECT_EQ(o.GetObject().Find("missing"), nullptr);
    // Find returns the address of the stored member, the same one Get returns.
    EXPECT_EQ(o.GetObject().Find("n"), &o.Get("n"));
    EXPECT_EQ(SerializeJSON(o), R"({"id_list":[1,2],"n":5})");
    EXPECT_TRUE(JSONValue().Get("a").IsNull());
}
