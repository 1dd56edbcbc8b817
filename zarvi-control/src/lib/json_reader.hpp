#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace zarvi::control {

// Reads one JSON text (RFC 8259, with a leading byte order mark skipped, as
// nlohmann's parser does) into a value, or nothing for text that is not JSON
// or that opens arrays and objects more than `max_depth` levels deep.
//
// Every string is decoded in a scratch buffer that is wiped when it is
// freed, and then copied once, at its exact size, into the value. So the
// only copy of a string that leaves the reader is the one inside the value,
// which its owner wipes when it holds a secret; nlohmann's own parser keeps
// each token in buffers that grow and are freed unwiped. Numbers and keys
// take the same kinds as nlohmann's parser gives them (unsigned, signed or
// floating, a later duplicate key replacing an earlier one).
//
// Time and memory are linear in the text's length.
std::optional<nlohmann::json> read_json(std::string_view text, std::size_t max_depth);

}  // namespace zarvi::control
