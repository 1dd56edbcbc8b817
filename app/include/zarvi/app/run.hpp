#pragma once

namespace zarvi::app {

// Builds the application (link opener, state, command handler, the
// configuration context on its own thread) and runs the window's event loop
// on the calling thread; the process ends when the window closes.
[[noreturn]] void run();

}  // namespace zarvi::app
