#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarvi/shell/invocation.hpp"
#include "zarvi/shell/json.hpp"

namespace zarvi::shell::webkit {

// The page's side of the bridge: `window.__ZARVI__` with `invoke(command,
// args)` and `listen(event, handler)`, both giving promises. Each call
// carries `key`, so a page that did not get this script cannot call in.
std::string bridge_script(std::string_view key);

struct BridgeCall {
    std::string command;
    Json args;
};

// The call in one message of the bridge; nothing when the message is not
// one the bridge writes or carries another key.
std::optional<BridgeCall> parse_bridge_message(std::string_view text, std::string_view key);

// The text with which the bridge settles the page's promise.
std::string answer_envelope(const Reply::Answer& answer);

// Hands an event's payload to the page's listeners with these ids.
std::string event_delivery_script(std::span<const std::uint64_t> listener_ids, std::string_view payload_json);

// A command addressed to a shell module: "plugin:{module}|{command}".
struct ModuleCommand {
    std::string_view module;
    std::string_view command;
};
std::optional<ModuleCommand> module_command(std::string_view name);

}  // namespace zarvi::shell::webkit
