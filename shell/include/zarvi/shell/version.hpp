#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvi/base/error.hpp"

namespace zarvi::shell {

// A semantic version: "{major}.{minor}.{patch}", then optionally
// "-{pre-release}" and "+{build}", each dot-separated identifiers.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // empty when there is none
    std::string build;        // empty when there is none

    bool operator==(const Version&) const = default;
};

base::Result<Version> parse_version(std::string_view text);

// The version as text, as parse_version reads it.
std::string version_text(const Version& version);

}  // namespace zarvi::shell
