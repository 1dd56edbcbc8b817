#pragma once

#include <cstddef>
#include <string_view>

#include "lib/control_shared.hpp"

namespace zarvi::control {

// Frames nested deeper than this, counting the frame's own array, are
// dropped: the protocol's payloads are a few levels deep, and deeper values
// would be read, copied and written recursively.
inline constexpr std::size_t kMaxFrameDepth = 64;

// Routes one text message from the server: a "phx_reply" to the request
// waiting for its ref, any other event to its topic's queue; in time linear
// in the text's length. The text is read into storage that is wiped when
// freed. Texts that are not a well-formed frame, replies nobody waits for,
// events of topics not joined and events that carry the join_ref of an
// earlier join of their topic are dropped.
void route_text(ControlShared& shared, std::string_view text);

}  // namespace zarvi::control
