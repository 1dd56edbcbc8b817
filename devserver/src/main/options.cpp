/*
 * Turns the command line into a Config for Server::start, or into a ShowUsage request, and holds
 * the usage text printed with it. Every option except --help takes the next argument as its value.
 * Ports are parsed as 16-bit numbers and the heartbeat timeout as 32 bits, and a rooms file is
 * loaded while parsing. The certificate and key paths are gathered separately and checked as a
 * pair after all arguments are read. A repeated option simply overwrites the earlier value.
 */
#include "options.hpp"

#include <string_view>

#include "lib/parse_number.hpp"

namespace zarvi::devserver {

const char* const kUsage =
    "usage: zarvi-devserver [options]\n"
    "  --host ADDRESS             address for control and UDP (default 127.0.0.1)\n"
    "  --port N                   control WebSocket port (default 4000, 0 picks a free one)\n"
    "  --udp-port N               voice relay port (default 0: a free one)\n"
    "  --admin-port N             fault-injection admin port on 127.0.0.1 (default 0: a free one)\n"
    "  --tls-cert FILE            PEM certificate chain: serve wss instead of ws (needs --tls-key)\n"
    "  --tls-key FILE             PEM private key\n"
    "  --rooms FILE               JSON room list instead of the built-in one\n"
    "  --heartbeat-timeout-ms N   close a socket that sends nothing for N ms (default 60000)\n"
    "Prints {\"admin_port\",\"control_port\",\"udp_port\"} as one JSON line once listening;\n"
    "stops on SIGINT or SIGTERM.\n";

base::Result<std::variant<Config, ShowUsage>> parse_options(int argc, char** argv) {
    Config config;
    std::string certificate;
    std::string key;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        // Checked before any value is taken, so -h works even as the last argument, though an
        // earlier failing option returns first.
        if (option == "--help" || option == "-h") return ShowUsage{};
        // Any other option needs a following value, so an unknown option at the very end gets this
        // combined message.
        if (i + 1 >= argc) return base::fail("unknown option or missing value: " + std::string(option));
        const std::string_view value = argv[++i];
        // Stays successful for options that do not go through the port helper.
        base::Result<void> done;
        // Writes the field only when the value parses; otherwise the field is left as it was and
        // the parse error is returned.
        auto port = [&](std::uint16_t& field) {
            auto number = parse_number<std::uint16_t>(option, value);
            if (number) field = *number;
            return number ? base::Result<void>() : std::unexpected(number.error());
        };
        if (option == "--host") {
            config.host = value;
        } else if (option == "--port") {
            done = port(config.control_port);
        } else if (option == "--udp-port") {
            done = port(config.udp_port);
        } else if (option == "--admin-port") {
            done = port(config.admin_port);
        } else if (option == "--tls-cert") {
            certificate = value;
        } else if (option == "--tls-key") {
            key = value;
        } else if (option == "--rooms") {
            // A rooms file that fails to load stops parsing at once with the loader's error.
            auto rooms = load_rooms(std::string(value));
            if (!rooms) return std::unexpected(rooms.error());
            config.rooms = std::move(*rooms);
        } else if (option == "--heartbeat-timeout-ms") {
            auto ms = parse_number<std::uint32_t>(option, value);
            if (!ms) return std::unexpected(ms.error());
            // The number is taken as milliseconds, so 60000 gives the default of one minute.
            config.heartbeat_timeout = std::chrono::milliseconds(*ms);
        } else {
            return base::fail("unknown option " + std::string(option));
        }
        if (!done) return std::unexpected(done.error());
    }
    // Giving only one of the two is an error; giving neither leaves config.tls at its Config
    // default.
    if (certificate.empty() != key.empty()) return base::fail("--tls-cert and --tls-key go together");
    if (!certificate.empty()) config.tls = TlsFiles{.certificate_chain = certificate, .private_key = key};
    return config;
}

}  // namespace zarvi::devserver
