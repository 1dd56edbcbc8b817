#include "software_drawing.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace zarvi::shell::webkit {

bool draws_in_software() {
    const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    if (forced != nullptr && *forced != '\0' && std::string_view(forced) != "0") return true;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ignored))
        if (entry.path().filename().string().starts_with("renderD")) return false;
    return true;
}

}  // namespace zarvi::shell::webkit
