/*
 * Renders JSON values as compact text and as short type descriptions for argument error messages.
 * Serialisation replaces invalid UTF-8 instead of throwing, and describe_value uses it to quote
 * strings.
 */
#include "zarvi/shell/json.hpp"

#include <cmath>
#include <sstream>

namespace zarvi::shell {
namespace {

// Shortest text that reads back to the same double, with a ".0" on whole numbers.
std::string float_text(double value) {
    // Non-finite values have no JSON number text, so they get fixed words.
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
    Json number = value;
    std::string text = number.dump();
    // Text with no point or exponent gets ".0" so that whole values read as floating point;
    // "1e+20" has an exponent and stays as is.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string describe_value(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
        return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
        // Quoted and escaped, as in string "3".
        return "string " + to_json_text(value);
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

// An indent of -1 gives no spaces or newlines; ensure_ascii false keeps non-ASCII characters as
// UTF-8.
std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace zarvi::shell
