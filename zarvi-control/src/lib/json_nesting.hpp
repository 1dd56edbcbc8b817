#pragma once

#include <cstddef>
#include <string_view>

namespace zarvi::control {

// Whether JSON text opens arrays or objects more than `limit` levels deep,
// brackets inside strings not counted. One pass over the text, so that a
// parser can be given only texts whose depth is known to be bounded. Text
// that is not JSON gets an answer too; the parser rejects it anyway.
bool json_nests_deeper_than(std::string_view text, std::size_t limit);

}  // namespace zarvi::control
