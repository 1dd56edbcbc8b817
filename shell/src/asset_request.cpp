#include "zarvi/shell/asset_request.hpp"

#include <array>
#include <optional>

#include "content_type.hpp"
#include "zarvi/base/fatal.hpp"
#include "zarvi/base/unicode.hpp"

namespace zarvi::shell {
namespace {

constexpr std::string_view kStartDocument = "index.html";

std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// Percent escapes become their bytes; a "%" that starts no escape stays.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto high = text[i] == '%' && i + 2 < text.size() ? hex_digit(text[i + 1]) : std::nullopt;
        const auto low = high ? hex_digit(text[i + 2]) : std::nullopt;
        if (high && low) {
            bytes += static_cast<char>(*high * 16 + *low);
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// The request path as the page files know it: one trailing and one leading
// "/" removed, escapes decoded; the root is the start document.
std::string request_file(std::string_view url_path) {
    if (url_path.ends_with('/')) url_path.remove_suffix(1);
    std::string path = base::to_valid_utf8(percent_decode(url_path));
    if (path.starts_with('/')) path.erase(0, 1);
    return path.empty() ? std::string(kStartDocument) : path;
}

// A table key: absolute, with "/" between segments (a backslash also
// separates them).
std::string lookup_key(std::string_view candidate) {
    std::string key;
    if (!candidate.starts_with('/') && !candidate.starts_with('\\')) key += '/';
    for (const char c : candidate) key += c == '\\' ? '/' : c;
    return key;
}

}  // namespace

AssetResponse serve_asset(const AssetTable& table, std::string_view url_path) {
    const std::string path = request_file(url_path);
    const std::array candidates = {path, path + ".html", path + "/index.html", std::string(kStartDocument)};
    for (const auto& candidate : candidates) {
        if (auto body = table.get(lookup_key(candidate))) {
            const std::string_view type = content_type(path, *body);
            return AssetResponse{std::move(*body), std::string(type)};
        }
    }
    base::fatal("the page files hold no start document");
}

}  // namespace zarvi::shell
