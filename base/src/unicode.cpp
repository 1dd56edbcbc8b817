/*
 * UTF-8 text helpers built on ICU: full lower-casing through a UTF-16 round trip, trimming of
 * Unicode White_Space from both ends, and checking or repairing byte sequences. The last two step
 * with U8_NEXT, which gives a negative code point for an ill-formed sequence.
 */
#include "zarvi/base/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zarvi::base {

std::string to_lower_full(std::string_view utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
    text.toLower(icu::Locale::getRoot());
    std::string lowered;
    text.toUTF8String(lowered);
    return lowered;
}

std::string_view trim_white_space(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = int32_t(utf8.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // A negative c marks an ill-formed sequence; trimming stops there rather than skip bytes.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        // U8_PREV never steps back past start, so the two scans cannot cross. For text made only
        // of white space, end reaches start and an empty view is returned.
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return utf8.substr(std::size_t(start), std::size_t(end - start));
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = int32_t(bytes.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = int32_t(bytes.size());
    std::string text;
    text.reserve(bytes.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(data, i, length, c);
        // Each ill-formed sequence that U8_NEXT consumes becomes one U+FFFD. Well-formed sequences
        // are copied byte for byte.
        if (c < 0)
            text += kReplacement;
        else
            text.append(bytes.substr(std::size_t(start), std::size_t(i - start)));
    }
    return text;
}

}  // namespace zarvi::base
