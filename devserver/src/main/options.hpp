#pragma once

#include <string>
#include <variant>

#include "zarvi/base/error.hpp"
#include "zarvi/devserver/server.hpp"

namespace zarvi::devserver {

struct ShowUsage {};

// The command line as a server configuration, or a request for the usage.
base::Result<std::variant<Config, ShowUsage>> parse_options(int argc, char** argv);

extern const char* const kUsage;

}  // namespace zarvi::devserver
