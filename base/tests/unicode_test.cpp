#include "zarvi/base/unicode.hpp"

#include <gtest/gtest.h>

namespace zarvi::base {
namespace {

TEST(Unicode, LowerCaseIsTheFullMapping) {
    struct Case {
        const char* text;
        const char* lowered;
    } cases[] = {
        {"USB Headset", "usb headset"},
        {"Mikrofon ÄÖÜ", "mikrofon äöü"},
        {"İ", "i\xCC\x87"},    // one capital, two lower-case code points
        {"ΟΔΟΣ", "οδος"},      // final sigma at the end of a word
        {"ΣΑΣ ΣΟ", "σας σο"},  // medial and final sigma
        {"Σ", "σ"},            // a lone capital sigma is no word end
        {"\xFF"
         "A",
         "\xEF\xBF\xBD"
         "a"},  // invalid byte replaced
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.text), c.lowered) << c.text;
}

TEST(Unicode, TrimRemovesWhiteSpaceCharactersOnly) {
    struct Case {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {"  voice.example.org \t\n", "voice.example.org"},
        {"\xE3\x80\x80name\xC2\xA0", "name"},  // ideographic and no-break space
        {"\xE2\x80\x8B"
         "x",
         "\xE2\x80\x8B"
         "x"},  // zero-width space is not White_Space
        {"a b", "a b"},
        {" \t ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(Unicode, ValidatesUtf8) {
    EXPECT_TRUE(is_valid_utf8("plain ä"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
}

TEST(Unicode, InvalidSequencesBecomeReplacementCharacters) {
    struct Case {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"plain \xC3\xA4", "plain \xC3\xA4"},
        {"a\xFF!", "a\xEF\xBF\xBD!"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // a truncated sequence is one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is no prefix of anything
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace zarvi::base
