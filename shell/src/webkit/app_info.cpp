/*
 * Answers the application-information queries from the context, giving nothing for an unknown
 * query so the router can refuse it.
 */
#include "app_info.hpp"

namespace zarvi::shell::webkit {

std::optional<Json> app_info_answer(const AppContext& context, std::string_view query) {
    if (query == "name") return Json(context.package.name);
    if (query == "version") return Json(version_text(context.package.version));
    if (query == "identifier") return Json(context.identifier);
    return std::nullopt;
}

}  // namespace zarvi::shell::webkit
