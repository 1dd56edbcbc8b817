#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zarvi/shell/invocation.hpp"

namespace zarvi::shell {

// Readers of one argument value; their failure is the reader's message
// ("invalid type: {}, expected {}" and its family).
using ReadResult = std::expected<void, std::string>;

std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);

std::expected<bool, std::string> read_bool(const Json& value);
// An integer from 0 to 2^64 - 1 written without fraction or exponent.
std::expected<std::uint64_t, std::string> read_u64(const Json& value);
std::expected<std::string, std::string> read_string(const Json& value);

// Reads a required argument by key with `reader`; the failure is the shell's
// whole rejection text "invalid args `{key}` for command `{command}`: {message}".
template <class Reader>
auto required_arg(const Invocation& call, std::string_view key, Reader reader)
    -> std::expected<typename std::invoke_result_t<Reader, const Json&>::value_type, std::string>;

// Reads an optional argument: a missing key or null gives nothing.
template <class Reader>
auto optional_arg(const Invocation& call, std::string_view key, Reader reader)
    -> std::expected<std::optional<typename std::invoke_result_t<Reader, const Json&>::value_type>, std::string>;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);
std::string missing_key(std::string_view command, std::string_view key);
std::string command_not_found(std::string_view command);

// The argument's value, or nullptr when the key is absent (or the arguments
// are not an object).
const Json* find_arg(const Invocation& call, std::string_view key);

template <class Reader>
auto required_arg(const Invocation& call, std::string_view key, Reader reader)
    -> std::expected<typename std::invoke_result_t<Reader, const Json&>::value_type, std::string> {
    const Json* value = find_arg(call, key);
    if (value == nullptr) return std::unexpected(invalid_args(key, call.command, missing_key(call.command, key)));
    auto read = reader(*value);
    if (!read) return std::unexpected(invalid_args(key, call.command, read.error()));
    return std::move(*read);
}

template <class Reader>
auto optional_arg(const Invocation& call, std::string_view key, Reader reader)
    -> std::expected<std::optional<typename std::invoke_result_t<Reader, const Json&>::value_type>, std::string> {
    const Json* value = find_arg(call, key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    auto read = reader(*value);
    if (!read) return std::unexpected(invalid_args(key, call.command, read.error()));
    return std::move(*read);
}

}  // namespace zarvi::shell
