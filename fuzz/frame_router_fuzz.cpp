// Any text from the server goes through the frame router: it must never
// fault, a reply reaches only the waiter of its ref, and only non-reply
// events reach a topic's queue.
#include <cstdlib>
#include <string_view>

#include "lib/frame_router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarvi;
    control::ControlShared shared(base::make_channel<std::string>().first);
    auto [waiter, reply] = base::make_reply_channel<control::ControlReply>();
    shared.pending.emplace("1", control::PendingRequest{"1", std::move(waiter)});
    auto [sender, events] = base::make_channel<control::ChannelEvent>();
    shared.topics.emplace("server", control::TopicRegistration{"1", std::move(sender)});

    control::route_text(shared, std::string_view(reinterpret_cast<const char*>(data), size));

    const bool replied = reply.try_recv().has_value();
    if (replied == shared.pending.contains("1")) std::abort();
    if (auto event = events.try_recv()) {
        if (replied || event->event == "phx_reply") std::abort();
        // The session layer writes payloads out again; that must not throw.
        (void)event->payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
