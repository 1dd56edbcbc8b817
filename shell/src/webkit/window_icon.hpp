#pragma once

namespace zarvi::shell::webkit {

// The window manager's preferred icon size, 0 when it states none.
int system_icon_size();

}  // namespace zarvi::shell::webkit
