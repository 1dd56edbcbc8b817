#pragma once

#include <string>
#include <string_view>

#include "zarvi/control/control_client.hpp"

namespace zarvi::control {

// What only tests change about connecting: the product trusts the system's
// trust store alone and always connects with the defaults.
struct ConnectOptions {
    // A further trust anchor for TLS (PEM file), such as a CA made by a test.
    std::string extra_ca_file;
};

base::Result<ControlClient> connect_control(std::string_view address, const ControlTiming& timing,
                                            const ConnectOptions& options);

}  // namespace zarvi::control
