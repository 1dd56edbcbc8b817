/*
 * Reads JSON strictly into nlohmann::json values, bounding nesting and checking UTF-8, with every
 * decoded string passing through one scratch buffer. read skips a leading byte order mark, reads
 * one value and then accepts only whitespace up to the end. read_value picks the object, array,
 * string, literal or number reader by the first character; each advances pos_ and returns false at
 * the first malformed byte, which fails the whole read. Depth starts at 0 outside any value and
 * each array or object adds one, so a limit of 64 allows 64 nested containers.
 */
#include "lib/json_reader.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "lib/wiped.hpp"

namespace zarvi::control {
namespace {

using nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 for anything that is not a hex digit, so read_hex4 rejects it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The C locale, whatever the program's own is: a desktop toolkit sets the
// user's, whose decimal point may be a comma.
locale_t c_locale() {
    // Built once on first use; a static local's initialisation is thread-safe.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return locale;
}

class Reader {
public:
    Reader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

    std::optional<json> read() {
        // A byte order mark is skipped only at the very start of the text.
        if (text_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
        json value;
        if (!read_value(value, 0)) return std::nullopt;
        skip_space();
        // Anything left over fails the read, as in "[1] x".
        if (pos_ != text_.size()) return std::nullopt;
        return value;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    // At the end, '\0' matches no case, so read_value falls through to read_number, which rejects
    // it.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    unsigned char byte() const { return static_cast<unsigned char>(peek()); }

    void skip_space() {
        while (!at_end()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    bool take(char c) {
        if (at_end() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }

    bool take_word(std::string_view word) {
        // substr is clamped at the end, so a cut-off word such as "tru" just mismatches.
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    bool read_value(json& out, std::size_t depth) {
        skip_space();
        switch (peek()) {
        case '{':
            return read_object(out, depth + 1);
        case '[':
            return read_array(out, depth + 1);
        case '"':
            if (!read_string()) return false;
            // The value gets its own copy, so scratch_ can be reused for the next string.
            out = json::string_t(scratch_.data(), scratch_.size());
            return true;
        case 't':
            out = true;
            return take_word("true");
        case 'f':
            out = false;
            return take_word("false");
        case 'n':
            out = nullptr;
            return take_word("null");
        default:
            return read_number(out);
        }
    }

    bool read_array(json& out, std::size_t depth) {
        // The depth is checked before the bracket is consumed.
        if (depth > max_depth_) return false;
        ++pos_;
        out = json::array();
        auto& elements = out.get_ref<json::array_t&>();
        skip_space();
        if (take(']')) return true;
        do {
            // Elements are built in place in the array, not copied in.
            if (!read_value(elements.emplace_back(), depth)) return false;
            skip_space();
        } while (take(','));
        // A trailing comma fails, as in "[1,]": read_value sees ']' and read_number rejects it.
        return take(']');
    }

    bool read_object(json& out, std::size_t depth) {
        if (depth > max_depth_) return false;
        ++pos_;
        out = json::object();
        auto& members = out.get_ref<json::object_t&>();
        skip_space();
        if (take('}')) return true;
        do {
            skip_space();
            if (peek() != '"' || !read_string()) return false;
            // The key is copied out before read_value reuses scratch_ for string values.
            json::string_t key(scratch_.data(), scratch_.size());
            skip_space();
            if (!take(':')) return false;
            json value;
            if (!read_value(value, depth)) return false;
            // A later duplicate replaces the earlier one.
            members.insert_or_assign(std::move(key), std::move(value));
            skip_space();
        } while (take(','));
        return take('}');
    }

    // Decodes the string at `pos_` (its opening quote) into `scratch_`.
    bool read_string() {
        // A decoded string is never longer than the text, so the scratch
        // buffer is allocated once and never leaves a grown-out copy behind.
        if (scratch_.capacity() < text_.size()) scratch_.reserve(text_.size());
        // clear keeps the capacity reserved above.
        scratch_.clear();
        ++pos_;
        while (!at_end()) {
            const unsigned char c = byte();
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                ++pos_;
                if (!read_escape()) return false;
            } else if (c < 0x20) {
                // Raw bytes below 0x20 are valid only when escaped.
                return false;
            } else if (c < 0x80) {
                scratch_.push_back(char(c));
                ++pos_;
            } else if (!copy_utf8_sequence()) {
                return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    bool read_escape() {
        const char c = peek();
        ++pos_;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            scratch_.push_back(c);
            return true;
        case 'b':
            scratch_.push_back('\b');
            return true;
        case 'f':
            scratch_.push_back('\f');
            return true;
        case 'n':
            scratch_.push_back('\n');
            return true;
        case 'r':
            scratch_.push_back('\r');
            return true;
        case 't':
            scratch_.push_back('\t');
            return true;
        case 'u':
            return read_unicode_escape();
        default:
            return false;
        }
    }

    std::optional<std::uint32_t> read_hex4() {
        // pos_ never passes the size, so this cannot underflow.
        if (text_.size() - pos_ < 4) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(text_[pos_ + i]);
            if (digit < 0) return std::nullopt;
            // For example, "00e9" gives 0xE9.
            value = value << 4 | std::uint32_t(digit);
        }
        pos_ += 4;
        return value;
    }

    // After "\u": one code point, a surrogate pair written as two escapes.
    bool read_unicode_escape() {
        auto unit = read_hex4();
        if (!unit) return false;
        std::uint32_t code = *unit;
        // A low surrogate with no high one before it is rejected.
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (!take('\\') || !take('u')) return false;
            const auto low = read_hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(code);
        return true;
    }

    // For example, 0xE9 becomes the two bytes 0xC3 and 0xA9.
    void append_utf8(std::uint32_t code) {
        if (code < 0x80) {
            scratch_.push_back(char(code));
        } else if (code < 0x800) {
            scratch_.push_back(char(0xC0 | code >> 6));
            scratch_.push_back(char(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            scratch_.push_back(char(0xE0 | code >> 12));
            scratch_.push_back(char(0x80 | (code >> 6 & 0x3F)));
            scratch_.push_back(char(0x80 | (code & 0x3F)));
        } else {
            scratch_.push_back(char(0xF0 | code >> 18));
            scratch_.push_back(char(0x80 | (code >> 12 & 0x3F)));
            scratch_.push_back(char(0x80 | (code >> 6 & 0x3F)));
            scratch_.push_back(char(0x80 | (code & 0x3F)));
        }
    }

    // One multi-byte UTF-8 sequence, copied as it is when it is well formed
    // (no overlong forms, no surrogates, nothing beyond U+10FFFF).
    bool copy_utf8_sequence() {
        const unsigned char lead = byte();
        std::size_t length = 0;
        unsigned char second_low = 0x80;
        unsigned char second_high = 0xBF;
        // Lead bytes 0xC0 and 0xC1 would only encode overlong forms, so 2-byte leads start at
        // 0xC2.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F
            // would encode a surrogate.
            if (lead == 0xE0) second_low = 0xA0;
            if (lead == 0xED) second_high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F
            // would exceed U+10FFFF.
            if (lead == 0xF0) second_low = 0x90;
            if (lead == 0xF4) second_high = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is rejected.
        if (text_.size() - pos_ < length) return false;
        for (std::size_t i = 1; i < length; ++i) {
            const auto c = static_cast<unsigned char>(text_[pos_ + i]);
            const unsigned char low = i == 1 ? second_low : 0x80;
            const unsigned char high = i == 1 ? second_high : 0xBF;
            if (c < low || c > high) return false;
        }
        scratch_.append(text_.substr(pos_, length));
        pos_ += length;
        return true;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: an integer without a
    // fraction or exponent when it fits 64 bits, else a finite double.
    bool read_number(json& out) {
        const std::size_t start = pos_;
        const bool negative = take('-');
        // After a leading zero no digit may follow: in "012" the reader stops at '1', and the
        // caller then fails on it.
        if (take('0')) {
            // no further integer digits after a leading zero
        } else if (is_digit(peek())) {
            while (is_digit(peek())) ++pos_;
        } else {
            return false;
        }
        bool integer = true;
        if (take('.')) {
            integer = false;
            if (!take_digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            integer = false;
            ++pos_;
            // The exponent's sign is optional.
            if (!take('+')) take('-');
            if (!take_digits()) return false;
        }
        const std::string_view token = text_.substr(start, pos_ - start);
        // Integers that do not fit fall back to a double; for example, 18446744073709551616
        // exceeds uint64 and becomes 1.8446744073709552e19.
        if (integer && read_integer(token, negative, out)) return true;
        // Numbers carry no secrets; a plain string is fine here.
        const std::string terminated(token);
        char* end = nullptr;
        // strtod_l with the C locale always reads '.' as the decimal point; a result such as 1e400
        // overflows to infinity and is rejected.
        const double value = strtod_l(terminated.c_str(), &end, c_locale());
        if (end != terminated.c_str() + terminated.size() || !std::isfinite(value)) return false;
        out = value;
        return true;
    }

    bool take_digits() {
        if (!is_digit(peek())) return false;
        while (is_digit(peek())) ++pos_;
        return true;
    }

    // False when the integer does not fit, and so becomes a double.
    static bool read_integer(std::string_view token, bool negative, json& out) {
        const char* first = token.data();
        const char* last = token.data() + token.size();
        if (negative) {
            std::int64_t value = 0;
            // from_chars reads the leading '-' itself for a signed type.
            if (std::from_chars(first, last, value).ec != std::errc()) return false;
            out = value;
        } else {
            std::uint64_t value = 0;
            if (std::from_chars(first, last, value).ec != std::errc()) return false;
            out = value;
        }
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t max_depth_;
    WipedText scratch_;
};

}  // namespace

// Each call uses a fresh Reader, so no position or scratch text is carried between calls.
std::optional<json> read_json(std::string_view text, std::size_t max_depth) { return Reader(text, max_depth).read(); }

}  // namespace zarvi::control
