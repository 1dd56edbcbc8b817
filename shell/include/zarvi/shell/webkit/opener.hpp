#pragma once

#include "zarvi/shell/webkit/app.hpp"

namespace zarvi::shell::webkit {

// The link opener ("opener"): its page script hands links that open in a new
// window (or are clicked with Ctrl or Shift) to `open_url`, which opens
// http, https, mailto and tel addresses with the system's default handler.
Plugin opener_plugin();

}  // namespace zarvi::shell::webkit
