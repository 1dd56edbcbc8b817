#pragma once

#include <string_view>

#include "lib/control_shared.hpp"

namespace zarvi::control {

// Frames nested deeper than this are dropped: the protocol's payloads are a
// few levels deep, and deeper values would be copied and written recursively.
inline constexpr int kMaxFrameDepth = 64;

// Routes one text message from the server: a "phx_reply" to the request
// waiting for its ref, any other event to its topic's queue. Texts that are
// not a well-formed frame, replies nobody waits for and events of topics
// not joined are dropped.
void route_text(ControlShared& shared, std::string_view text);

}  // namespace zarvi::control
