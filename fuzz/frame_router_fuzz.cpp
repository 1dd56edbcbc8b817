// Any text from the server goes through the frame router: it must never
// fault, a reply reaches only the waiter of its ref, and only non-reply
// events reach a topic's queue. The router's JSON reader must read every
// text as nlohmann's parser does.
#include <cstdlib>
#include <string_view>

#include "lib/frame_router.hpp"
#include "lib/json_reader.hpp"

namespace {

using nlohmann::json;

// Whether a value nests deeper than `limit`, looking no deeper than that.
bool deeper_than(const json& value, std::size_t limit) {
    if (!value.is_structured()) return false;
    if (limit == 0) return true;
    for (const auto& element : value) {
        if (deeper_than(element, limit - 1)) return true;
    }
    return false;
}

// nlohmann's parser takes a NUL byte for the end of the text; ours does not.
void compare_with_nlohmann(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return;
    const auto ours = zarvi::control::read_json(text, zarvi::control::kMaxFrameDepth);
    const json theirs = json::parse(text, nullptr, false);
    if (ours) {
        if (theirs.is_discarded() || *ours != theirs || ours->dump() != theirs.dump()) std::abort();
    } else if (!theirs.is_discarded() && !deeper_than(theirs, zarvi::control::kMaxFrameDepth)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarvi;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    compare_with_nlohmann(text);

    control::ControlShared shared(base::make_channel<std::string>().first);
    auto [waiter, reply] = base::make_reply_channel<control::ControlReply>();
    shared.pending.emplace("1", std::move(waiter));
    auto [sender, events] = base::make_channel<control::ChannelEvent>();
    shared.register_topic("server", "1", std::move(sender));

    control::route_text(shared, text);

    const bool replied = reply.try_recv().has_value();
    if (replied == shared.pending.contains("1")) std::abort();
    if (auto event = events.try_recv()) {
        if (replied || event->event == "phx_reply") std::abort();
        // The session layer writes payloads out again; that must not throw.
        (void)event->payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
