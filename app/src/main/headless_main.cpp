// The real back end without a window, driven by JSON lines on standard input
// (see HeadlessHost). A development and test tool.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "zarvi/app/commands.hpp"
#include "zarvi/shell/headless_host.hpp"

int main() {
    auto state = std::make_shared<zarvi::app::AppState>();
    auto* host = new zarvi::shell::HeadlessHost(stdout);
    host->run(std::cin, zarvi::app::make_invoke_handler(state, zarvi::app::system_audio_host));
    // Like closing the window: sessions and tasks still running are not waited for.
    host->flush();
    std::_Exit(0);
}
