/*
 * Both ends of the page bridge: the injected script that carries the session key, the check that
 * each incoming message carries that same key, the envelope that settles the page's promise, and
 * the script that hands an event to listeners by id. The key given to bridge_script must be the
 * one later passed to parse_bridge_message, or every call is refused.
 */
#include "bridge.hpp"

namespace zarvi::shell::webkit {
namespace {

constexpr std::string_view kModulePrefix = "plugin:";

// The page receives failures as the rejection text itself, successes as the
// JSON value; listeners get the payload alone.
constexpr std::string_view kBridgeScript = R"js((() => {
  const key = @KEY@;
  const channel = window.webkit.messageHandlers.zarvi;
  const listeners = new Map();
  let next_listener = 1;

  async function invoke(command, args = {}) {
    const answer = JSON.parse(await channel.postMessage(JSON.stringify({ key, command, args })));
    if ('error' in answer) throw answer.error;
    return answer.ok;
  }

  async function listen(event, handler) {
    const id = next_listener++;
    listeners.set(id, handler);
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (reason) {
      listeners.delete(id);
      throw reason;
    }
    return async () => {
      if (listeners.delete(id)) await invoke('plugin:event|unlisten', { event, eventId: id });
    };
  }

  function deliver(ids, payload_json) {
    const payload = JSON.parse(payload_json);
    for (const id of ids) {
      const handler = listeners.get(id);
      if (!handler) continue;
      try {
        handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  const bridge = { invoke, listen };
  Object.defineProperty(bridge, '__deliver', { value: deliver });
  Object.defineProperty(window, '__ZARVI__', { value: Object.freeze(bridge) });
})();
)js";

// ORs together the XOR of every byte pair instead of stopping at the first mismatch, so the time
// taken depends only on the length.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

std::string bridge_script(std::string_view key) {
    std::string script(kBridgeScript);
    constexpr std::string_view kPlaceholder = "@KEY@";
    // Inserted as a JSON string literal, so the key arrives quoted and escaped in the script.
    script.replace(script.find(kPlaceholder), kPlaceholder.size(), to_json_text(Json(key)));
    return script;
}

std::optional<BridgeCall> parse_bridge_message(std::string_view text, std::string_view key) {
    // Parsing without exceptions yields a discarded value on malformed text, which is not an
    // object and so is refused.
    const Json message = Json::parse(text, nullptr, false);
    if (!message.is_object()) return std::nullopt;
    const auto found_key = message.find("key");
    const auto command = message.find("command");
    if (found_key == message.end() || !found_key->is_string() ||
        !same_key(found_key->get_ref<const std::string&>(), key))
        return std::nullopt;
    if (command == message.end() || !command->is_string()) return std::nullopt;
    const auto args = message.find("args");
    // Missing args become an empty object; args that are present pass through whatever their type.
    return BridgeCall{command->get<std::string>(), args == message.end() ? Json::object() : *args};
}

std::string answer_envelope(const Reply::Answer& answer) {
    if (!answer) return to_json_text(Json{{"error", answer.error()}});
    // The success text is already JSON and is spliced in raw: an answer of 42 gives {"ok":42}.
    return R"({"ok":)" + *answer + "}";
}

std::string event_delivery_script(std::span<const std::uint64_t> listener_ids, std::string_view payload_json) {
    // The payload travels as a JSON string that the page's deliver parses once; ids 3 and 5 give
    // __deliver([3,5],...) with the payload quoted.
    return "window.__ZARVI__.__deliver(" + to_json_text(Json(listener_ids)) + "," + to_json_text(Json(payload_json)) +
           ");";
}

std::optional<ModuleCommand> module_command(std::string_view name) {
    if (!name.starts_with(kModulePrefix)) return std::nullopt;
    name.remove_prefix(kModulePrefix.size());
    const auto bar = name.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    // "plugin:event|listen" gives module "event" and command "listen"; the split is at the first
    // bar, and both parts are views into the caller's text.
    return ModuleCommand{name.substr(0, bar), name.substr(bar + 1)};
}

}  // namespace zarvi::shell::webkit
