/*
 * Parses and prints semantic versions. The parser works in from the end: the build is everything
 * after the first "+", the pre-release everything after the first "-" of what remains, and the
 * rest must be exactly three dot-separated numbers. version_text joins the fields back, leaving
 * out empty parts.
 */
#include "zarvi/shell/version.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace zarvi::shell {
namespace {

bool is_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A number without a leading zero that fits 64 bits.
bool read_number(std::string_view text, std::uint64_t& number) {
    // "0" passes and "01" fails; from_chars reports an out-of-range result above
    // 18446744073709551615, so "18446744073709551616" fails.
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

// Dot-separated, non-empty identifiers of ASCII letters, digits and hyphens;
// in a pre-release, numeric identifiers have no leading zero.
bool valid_identifiers(std::string_view text, bool numbers_without_leading_zero) {
    while (true) {
        // With no dot, the whole remaining text is the last identifier. An empty identifier
        // catches "a..b", leading or trailing dots and empty text.
        const auto dot = text.find('.');
        const std::string_view identifier = text.substr(0, dot);
        if (identifier.empty() ||
            !std::ranges::all_of(identifier, [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; }))
            return false;
        // Applies to pre-release only: "01" fails there but is allowed in a build.
        if (numbers_without_leading_zero && is_digits(identifier) && identifier.size() > 1 && identifier.front() == '0')
            return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

base::Result<Version> parse_version(std::string_view text) {
    auto invalid = [&] { return base::fail("invalid version " + std::string(text)); };
    Version version;
    std::string_view rest = text;
    // The build is split off first so that a "-" inside it is not read as the start of a
    // pre-release: "1.0.0+x-y" has build "x-y" and no pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = rest.substr(plus + 1);
        if (!valid_identifiers(version.build, false)) return invalid();
        rest = rest.substr(0, plus);
    }
    if (const auto hyphen = rest.find('-'); hyphen != std::string_view::npos) {
        version.pre_release = rest.substr(hyphen + 1);
        if (!valid_identifiers(version.pre_release, true)) return invalid();
        rest = rest.substr(0, hyphen);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos) || !read_number(rest.substr(0, dot), *parts[i]))
            return invalid();
        // After the patch nothing may remain, so rest is cleared.
        rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
    }
    return version;
}

// Reads back through parse_version to the same fields: {1, 2, 3, "rc.1", ""} gives "1.2.3-rc.1".
std::string version_text(const Version& version) {
    std::string text =
        std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
    if (!version.pre_release.empty()) text += "-" + version.pre_release;
    if (!version.build.empty()) text += "+" + version.build;
    return text;
}

}  // namespace zarvi::shell
