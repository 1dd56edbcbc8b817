/*
 * Builds the failure texts of command argument checks and reads typed values out of a call's JSON
 * arguments. Each reader returns either the value or an "invalid type" or "invalid value" text
 * whose middle part comes from describe_value, and find_arg looks a key up only when the arguments
 * form an object.
 */
#include "zarvi/shell/args.hpp"

namespace zarvi::shell {

std::string invalid_type(const Json& found, std::string_view expected) {
    return "invalid type: " + describe_value(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
    return "invalid value: " + describe_value(found) + ", expected " + std::string(expected);
}

std::expected<bool, std::string> read_bool(const Json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

// Integers stored unsigned pass. Any other integer, a negative one say, is an invalid value rather
// than an invalid type: -1 gives "invalid value: integer `-1`, expected u64", while 1.5 or "3"
// give "invalid type".
std::expected<std::uint64_t, std::string> read_u64(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return std::unexpected(invalid_value(value, "u64"));
    return std::unexpected(invalid_type(value, "u64"));
}

std::expected<std::string, std::string> read_string(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(message);
}

std::string missing_key(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string command_not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

// Null both when the arguments are not an object (an array, say) and when the key is absent; the
// pointer points into call.args.
const Json* find_arg(const Invocation& call, std::string_view key) {
    if (!call.args.is_object()) return nullptr;
    const auto found = call.args.find(key);
    return found == call.args.end() ? nullptr : &*found;
}

}  // namespace zarvi::shell
