/*
 * Stores state snapshots under a generation counter and emits them to the page as "state" events.
 * Each publish advances the generation, and a session's callback writes and emits only while the
 * generation it was made with is still the current one.
 */
#include "zarvi/app/app_state.hpp"

namespace zarvi::app {

void emit_state(const shell::AppHandle& app, const StateSnapshot& snapshot) {
    app.emit("state", snapshot_to_json(snapshot));
}

std::uint64_t publish_snapshot(SnapshotStore& store, const shell::AppHandle& app,
                               const std::optional<StateSnapshot>& snapshot) {
    std::lock_guard lock(store.mutex);
    const std::uint64_t generation = store.generation.fetch_add(1) + 1;
    if (snapshot) {
        store.snapshot = *snapshot;
        emit_state(app, store.snapshot);
    }
    return generation;
}

void StateCallback::on_session_state(const StateSnapshot& snapshot) const {
    std::lock_guard lock(store_->mutex);
    if (store_->generation.load() != generation_) return;
    store_->snapshot = snapshot;
    emit_state(*app_, snapshot);
}

}  // namespace zarvi::app
