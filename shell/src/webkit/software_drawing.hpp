#pragma once

#include <gio/gio.h>

#include "gobject_ptr.hpp"

namespace zarvi::shell::webkit {

// Whether the machine draws in software: no graphics processor's render
// node, or Mesa told to draw in software.
bool draws_in_software();

// Tells WebKit that nothing in this process is composited, through the
// environment it reads once: call before GTK and WebKit start, while no
// other thread runs. A value the user gave stays.
void tell_webkit_nothing_is_composited();

// For the programs the window launches: the user's own environment, without
// what was set for WebKit here.
GObjectPtr<GAppLaunchContext> launch_context_for_others();

}  // namespace zarvi::shell::webkit
