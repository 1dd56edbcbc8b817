// The real back end without a window, driven by JSON lines on standard input
// (see HeadlessHost). A development and test tool.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "zarvi/app/commands.hpp"
#include "zarvi/shell/headless_host.hpp"

int main() {
    // Static, so that what is never released stays reachable to a leak check.
    static const auto state = std::make_shared<zarvi::app::AppState>();
    static auto* const host = new zarvi::shell::HeadlessHost(stdout);
    host->run(std::cin, zarvi::app::make_invoke_handler(state, zarvi::app::system_audio_host));
    // Like closing the window: sessions and tasks still running are not waited for.
    host->flush();
#ifdef __SANITIZE_ADDRESS__
    // Leaving without the exit handlers leaves without the sanitizer's leak
    // check too, so it runs here; a leak ends the program with its report.
    __lsan_do_leak_check();
#endif
    std::_Exit(0);
}
