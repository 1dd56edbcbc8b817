#pragma once

namespace zarvi::voice::devices {

// The name the sound server shows for this program's connections.
inline constexpr const char* kApplicationName = "Zarvi";

}  // namespace zarvi::voice::devices
