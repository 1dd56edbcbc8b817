// The local voice server for development and tests.
#include <signal.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "options.hpp"

int main(int argc, char** argv) {
    using namespace zarvi::devserver;
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "zarvi-devserver: %s\n%s", options.error().to_string().c_str(), kUsage);
        // Exit code 2 marks a bad command line, apart from 1 for a server that fails to start; the
        // usage text follows the error on standard error.
        return 2;
    }
    // A help request prints the usage on standard output and succeeds.
    if (std::holds_alternative<ShowUsage>(*options)) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    // Every thread inherits the blocked signals; only sigwait below takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    auto server = Server::start(std::get<Config>(std::move(*options)));
    if (!server) {
        std::fprintf(stderr, "zarvi-devserver: %s\n", server.error().to_string().c_str());
        return 1;
    }
    const Ports ports = (*server)->ports();
    // The ports go out as one JSON line and are flushed at once, so a parent reading the pipe
    // learns ports picked free without waiting for a full buffer.
    const nlohmann::json line = {{"control_port", ports.control}, {"udp_port", ports.udp}, {"admin_port", ports.admin}};
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);

    int received = 0;
    // Blocks until SIGINT or SIGTERM arrives; which one it was is not used.
    sigwait(&stop_signals, &received);
    (*server)->stop();
    return 0;
}
