#include "lib/json_nesting.hpp"

namespace zarvi::control {

bool json_nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character, a quote or a backslash among them
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > limit) return true;
            break;
        case ']':
        case '}':
            // Unbalanced closers make the text invalid; the parser says so.
            if (depth > 0) --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

}  // namespace zarvi::control
