#pragma once

namespace zarvi::shell::webkit {

// Whether the machine draws in software: no graphics processor's render
// node, or Mesa told to draw in software.
bool draws_in_software();

}  // namespace zarvi::shell::webkit
