#pragma once

#include <functional>
#include <string_view>

#include "zarvi/shell/app_handle.hpp"

namespace zarvi::app {

// A host that publishes nowhere and runs nothing, for workers driven directly.
class NullApp final : public shell::AppHandle {
public:
    void emit(std::string_view, std::string_view) const override {}
    void spawn(std::function<void()>) const override {}
    void spawn_blocking(std::function<void()>) const override {}
};

}  // namespace zarvi::app
