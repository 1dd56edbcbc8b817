#include "lib/json_nesting.hpp"

#include <gtest/gtest.h>

namespace zarvi::control {
namespace {

TEST(JsonNesting, CountsOpenContainersOutsideStrings) {
    struct Case {
        std::string text;
        std::size_t depth;  // the deepest nesting
    } cases[] = {
        {"", 0},
        {"3", 0},
        {"[]", 1},
        {"{}", 1},
        {R"([{"a":[1,{"b":[]}]}])", 5},
        {"[[],[],[]]", 2},
        // Brackets in strings, also after escaped quotes and backslashes, do not count.
        {R"(["[[[[{{{{"])", 1},
        {R"(["\"[[[[", "\\", "{{"])", 1},
        {R"({"k\"[":"]\\"})", 1},
        // Unbalanced closers do not lower the depth below zero.
        {"]]]][[", 2},
        // An unterminated string hides everything after it.
        {R"(["[[[[)", 1},
    };
    for (const auto& c : cases) {
        if (c.depth > 0) {
            EXPECT_TRUE(json_nests_deeper_than(c.text, c.depth - 1)) << c.text;
        }
        EXPECT_FALSE(json_nests_deeper_than(c.text, c.depth)) << c.text;
    }
}

TEST(JsonNesting, StopsCountingAtTheLimit) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    EXPECT_TRUE(json_nests_deeper_than(deep, 64));
    EXPECT_FALSE(json_nests_deeper_than(deep, 100'000));
}

}  // namespace
}  // namespace zarvi::control
