// Bounded JSON parsing: nesting is measured before a tree is built.
#include "base/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace ulx {
namespace {

// Puts inner inside the given number of bracket pairs: nested(2, '[', ']') is "[[1]]". The number
// 1 adds no level of its own, so the depth of the text is exactly levels.
std::string nested(int levels, char open, char close, const std::string& inner = "1") {
    return std::string(levels, open) + inner + std::string(levels, close);
}

TEST(BoundedJson, DepthAtTheLimitParsesOneOverIsRefused) {
    struct Case {
        std::string text;
        int max_depth;
        bool parses;
    };
    // Four objects, one inside the other. The same text is tried with limits 4 and 3, so only the
    // limit decides the outcome.
    const std::string obj4 = R"({"a": {"b": {"c": {"d": 1}}}})";
    const Case cases[] = {
        {"1", 0, true},
        {"\"x\"", 0, true},
        {"[]", 0, false},
        {nested(8, '[', ']'), 8, true},
        {nested(9, '[', ']'), 8, false},
        {obj4, 4, true},
        {obj4, 3, false},
        {R"([{"a": [1]}, {"b": [[2]]}])", 4, true},
        {R"([{"a": [1]}, {"b": [[2]]}])", 3, false},
        // Siblings do not add up: ten arrays side by side are 2 levels.
        {"[[],[],[],[],[],[],[],[],[],[]]", 2, true},
        // Brackets inside strings, escaped quotes and backslashes included, are text.
        {R"({"a": "[[[[[[[[[[{{{{{{{{"})", 1, true},
        {R"({"a": "\"[[[[[[[[[", "b": "\\", "c": [1]})", 2, true},
        {R"({"a": "\\\"[[[", "b": [[1]]})", 2, false},
        // The bridge's own messages fit its limit.
        {R"({"response": "info", "done": true, "info": [{"vid": 0, "name": "x"}]})",
         kBridgeMessageMaxDepth, true},
        {R"({"action": "write", "params": {"device": "d", "buff": [1, 2]}})",
         kBridgeMessageMaxDepth, true},
    };
    for (const auto& c : cases) {
        std::string why;
        const auto parsed = parseBoundedJson(c.text, c.max_depth, &why);
        EXPECT_EQ(parsed.has_value(), c.parses) << c.text << " max " << c.max_depth << ": " << why;
        if (!c.parses) {
            // The reason is compared in full: it has to name the limit passed in, not the depth of
            // the text. For nested(9) with limit 8 it says 8.
            EXPECT_EQ(why, "nested deeper than " + std::to_string(c.max_depth) + " levels")
                << c.text;
        }
    }
}

TEST(BoundedJson, HundredThousandLevelsAreRefusedWithoutRecursion) {
    // Deep enough to overflow the stack of any recursive parser or copy.
    for (const auto& text : {nested(100000, '[', ']'), std::string(100000, '[')}) {
        std::string why;
        EXPECT_FALSE(parseBoundedJson(text, kBridgeMessageMaxDepth, &why).has_value());
        EXPECT_EQ(why, "nested deeper than 8 levels");
    }
    // An object can only nest as the value of a key, so the opening part is {"a": repeated 100000
    // times, with a single 1 in the middle.
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(100000, '}');
    // The reason argument is optional and left out here.
    EXPECT_FALSE(parseBoundedJson(objects, kBridgeMessageMaxDepth).has_value());
    // Counting stops at the first level over the limit, so limit 5 gives 6 rather than 100000.
    EXPECT_EQ(jsonNestingDepth(objects, 5), 6);
}

// None of these texts opens more than one level, so the depth check lets them through and the
// refusal has to come from the parser. Closing brackets without an opening one, as in "]]]]", must
// not be reported as too deep.
TEST(BoundedJson, MalformedTextIsNotJson) {
    for (const std::string text :
         {"", "{", "[1, 2", "{\"a\": }", "]]]]", "nul", "\"open", "{\"a\": 1} trailing", "[1]]"}) {
        std::string why;
        EXPECT_FALSE(parseBoundedJson(text, kBridgeMessageMaxDepth, &why).has_value()) << text;
        // rfind from position 0 matches only at the very start. The parser's own wording after the
        // prefix is left open.
        EXPECT_EQ(why.rfind("not JSON: ", 0), 0u) << text << ": " << why;
    }
    const auto ok = parseBoundedJson(R"({"a": [1, 2]})", 2);
    // The next line dereferences the result, so the test has to stop here if there is none.
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)["a"][1], 2);
}

}  // namespace
}  // namespace ulx
