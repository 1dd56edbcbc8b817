#pragma once

#include <optional>
#include <string_view>

#include "zarvi/shell/app_context.hpp"
#include "zarvi/shell/json.hpp"

namespace zarvi::shell::webkit {

// The shell's application-information module, "plugin:app|{query}", granted
// by the application-information permission set.
inline constexpr std::string_view kAppModule = "app";

// The answer to one of its queries ("name", "version", "identifier"), from
// the context; nothing for a query it does not have.
std::optional<Json> app_info_answer(const AppContext& context, std::string_view query);

}  // namespace zarvi::shell::webkit
