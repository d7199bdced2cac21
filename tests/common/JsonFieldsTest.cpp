// Read-only access to the members of a reply: members taken as text, whatever scalar was sent.
#include <gtest/gtest.h>

#include <string>

#include "json/CJSONFields.h"

namespace {

// Each kind of member once, as GetText and GetOptionalText read it ("-" for false) into a
// text that held "held" before.
TEST(JsonFields, MembersTakenAsText) {
    const JSONValue reply =
        ParseJSON(R"({"text":"Hall","empty":"","uint":7001,"int":-3,"big":18446744073709551615,"fraction":2.5,)"
                  R"("yes":true,"no":false,"null":null,"object":{"a":1},"array":["Hall"]})");
    const CJSONFields fields(reply);
    struct Case {
        const char* key;
        const char* text;      // GetText
        const char* optional;  // GetOptionalText
    } cases[] = {
        {"text", "Hall", "Hall"},
        {"empty", "", ""},
        {"uint", "7001", "7001"},
        {"int", "-3", "-3"},
        {"big", "18446744073709551615", "18446744073709551615"},
        {"fraction", "2.500000", "2.500000"},
        {"yes", "1", "1"},
        {"no", "0", "0"},
        {"null", "-", ""},
        {"absent", "-", "held"},
        {"object", "-", "-"},
        {"array", "-", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string text = "held";
        EXPECT_EQ(fields.GetText(c.key, text) ? text : std::string("-"), c.text);
        if (std::string(c.text) == "-") {
            EXPECT_EQ(text, "held");  // untouched when false
        }
        std::string optional = "held";
        EXPECT_EQ(fields.GetOptionalText(c.key, optional) ? optional : std::string("-"), c.optional);
        if (std::string(c.optional) == "-") {
            EXPECT_EQ(optional, "held");
        }
    }
    // No members at all in anything but an object: each is absent.
    const JSONValue list = ParseJSON(R"(["Hall"])");
    std::string text = "held";
    EXPECT_FALSE(CJSONFields(list).GetText("0", text));
    EXPECT_TRUE(CJSONFields(list).GetOptionalText("0", text));
    EXPECT_EQ(text, "held");
}

}  // namespace
