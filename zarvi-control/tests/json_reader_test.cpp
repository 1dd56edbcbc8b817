#include "lib/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarvi::control {
namespace {

using nlohmann::json;

constexpr std::size_t kDeep = 64;

// Texts that nlohmann's parser reads, read to the same value and kinds.
TEST(JsonReader, ReadsWhatNlohmannReadsToTheSameValue) {
    const std::string texts[] = {
        "0",
        "-0",
        "42",
        "-42",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "1.5",
        "-1.5e3",
        "1E-2",
        "2e+2",
        "1e-400",
        "true",
        "false",
        "null",
        R"("")",
        R"("plain")",
        R"("\" \\ \/ \b \f \n \r \t")",
        R"("\u0041\u00e9\u20AC\ud83d\ude00\u0000")",
        "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"",
        " \t\r\n[ 1 , {\"a\" : [ ] , \"b\":{}} ] \n",
        R"({"k":1,"k":2})",
        R"({"b":1,"a":2})",
        "\xEF\xBB\xBF[1]",
        R"([null,"5","voice:1","phx_reply",{"response":{"secret_hex":"00ff"},"status":"ok"}])",
    };
    for (const auto& text : texts) {
        const auto ours = read_json(text, kDeep);
        ASSERT_TRUE(ours) << text;
        const json theirs = json::parse(text);
        EXPECT_EQ(*ours, theirs) << text;
        EXPECT_EQ(ours->type(), theirs.type()) << text;
        EXPECT_EQ(ours->dump(), theirs.dump()) << text;
    }
}

TEST(JsonReader, RefusesWhatIsNotJson) {
    const std::string texts[] = {
        "",
        " ",
        "[",
        "[1,]",
        "{\"a\":1,}",
        "{a:1}",
        "{\"a\" 1}",
        "[1 2]",
        "01",
        "-",
        "+1",
        "1.",
        ".5",
        "1e",
        "1e+",
        "0x10",
        "1e400",
        "-1e400",
        "NaN",
        "tru",
        "nul",
        "True",
        R"("unterminated)",
        R"("\x")",
        R"("\u12")",
        R"("\u12G4")",
        R"("\ud800")",
        R"("\ud800\u0041")",
        R"("\udc00")",
        "\"tab\there\"",
        "\"\x01\"",
        "\"\xFF\"",
        "\"\xC0\xAF\"",
        "\"\xE0\x80\xAF\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xC3\"",
        "\"\xE2\x82\"",
        "\xEF\xBB[1]",
        "[1] trailing",
        "[1]]",
        "1 2",
    };
    for (const auto& text : texts) {
        EXPECT_FALSE(read_json(text, kDeep)) << text;
        EXPECT_TRUE(json::parse(text, nullptr, false).is_discarded()) << text;
    }
}

TEST(JsonReader, RefusesTextsNestedDeeperThanTheLimit) {
    struct Case {
        std::string text;
        std::size_t depth;  // the deepest nesting
    } cases[] = {
        {"3", 0},
        {"[]", 1},
        {"{}", 1},
        {R"([{"a":[1,{"b":[]}]}])", 5},
        {"[[],[],[]]", 2},
        // Brackets in strings, also after escaped quotes and backslashes, do not count.
        {R"(["[[[[{{{{"])", 1},
        {R"(["\"[[[[", "\\", "{{"])", 1},
        {R"({"k\"[":"]\\"})", 1},
    };
    for (const auto& c : cases) {
        if (c.depth > 0) {
            EXPECT_FALSE(read_json(c.text, c.depth - 1)) << c.text;
        }
        EXPECT_TRUE(read_json(c.text, c.depth)) << c.text;
    }
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    EXPECT_FALSE(read_json(deep, kDeep)) << "refused at the limit, not after 100 000 levels";
}

TEST(JsonReader, ReadsLargeTextsInLinearTime) {
    std::string text = "[";
    constexpr std::size_t kCount = 1'000'000;
    for (std::size_t i = 0; i < kCount; ++i) text += i == 0 ? R"({"a":"b"})" : R"(,{"a":"b"})";
    text += "]";
    const auto value = read_json(text, kDeep);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->size(), kCount);
}

}  // namespace
}  // namespace zarvi::control
