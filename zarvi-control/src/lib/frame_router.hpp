#pragma once

#include <cstddef>
#include <string_view>

#include "lib/control_shared.hpp"

namespace zarvi::control {

// Frames nested deeper than this, counting the frame's own array, are
// dropped: the protocol's payloads are a few levels deep, and deeper values
// would be copied and written recursively.
inline constexpr std::size_t kMaxFrameDepth = 64;

// Routes one text message from the server: a "phx_reply" to the request
// waiting for its ref, any other event to its topic's queue; in time linear
// in the text's length. Texts that are not a well-formed frame, replies
// nobody waits for, events of topics not joined and frames whose join_ref
// is not that of the request or join they would reach are dropped.
void route_text(ControlShared& shared, std::string_view text);

}  // namespace zarvi::control
