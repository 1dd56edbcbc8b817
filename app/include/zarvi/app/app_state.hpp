#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "zarvi/app/session_command.hpp"
#include "zarvi/app/settings.hpp"
#include "zarvi/app/snapshot.hpp"
#include "zarvi/shell/app_handle.hpp"

namespace zarvi::app {

// The last published snapshot, and the generation that tells which session
// may still publish. Every change of the generation happens under the lock.
struct SnapshotStore {
    std::mutex mutex;
    StateSnapshot snapshot;
    std::atomic<std::uint64_t> generation{0};

    StateSnapshot copy() {
        std::lock_guard lock(mutex);
        return snapshot;
    }
};

// The application state for the whole run: four parts, each under its own
// lock, never two held at a time.
struct AppState {
    std::shared_ptr<SnapshotStore> snapshot = std::make_shared<SnapshotStore>();

    std::mutex session_mutex;
    std::optional<CommandSender> session;

    std::mutex devices_mutex;
    DeviceChoice devices;

    std::mutex processing_mutex;
    Processing processing;
};

// Writes the snapshot and emits it as "state"; never waits for the main thread.
void emit_state(const shell::AppHandle& app, const StateSnapshot& snapshot);

// Advances the generation and, with a snapshot, stores and emits it.
std::uint64_t publish_snapshot(SnapshotStore& store, const shell::AppHandle& app,
                               const std::optional<StateSnapshot>& snapshot);

// Where a session publishes: only while the generation it was started at is
// still current are its snapshots stored and emitted.
class StateCallback {
public:
    // The application handle lives for the whole run.
    StateCallback(const shell::AppHandle& app, std::shared_ptr<SnapshotStore> store, std::uint64_t generation)
        : app_(&app), store_(std::move(store)), generation_(generation) {}

    void on_session_state(const StateSnapshot& snapshot) const;

private:
    const shell::AppHandle* app_;
    std::shared_ptr<SnapshotStore> store_;
    std::uint64_t generation_;
};

}  // namespace zarvi::app
