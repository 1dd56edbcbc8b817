/*
 * Holds a connection's shared state and its I/O thread; closing sets the shutdown flag, joins the
 * thread so queued frames and the Close frame get written, then lets the shared state go.
 */
#include <utility>

#include "lib/control_shared.hpp"

namespace zarvi::control {

ControlClient::ControlClient(std::shared_ptr<ControlShared> shared, base::Thread io_thread)
    : shared_(std::move(shared)), io_thread_(std::move(io_thread)) {}

ControlClient::ControlClient(ControlClient&&) noexcept = default;

ControlClient& ControlClient::operator=(ControlClient&& other) noexcept {
    if (this != &other) {
        // This client's own connection is closed before it takes the other's; a moved-from client
        // has a null shared state, so its close returns at once.
        close();
        shared_ = std::move(other.shared_);
        io_thread_ = std::move(other.io_thread_);
    }
    return *this;
}

ControlClient::~ControlClient() { close(); }

bool ControlClient::is_connected() const { return shared_->connected; }

std::optional<std::string> ControlClient::close_reason() const {
    std::lock_guard lock(shared_->close_reason_mutex);
    return shared_->close_reason;
}

// The I/O thread writes what is queued and a Close frame, then ends.
void ControlClient::close() {
    if (!shared_) return;
    shared_->shutdown = true;
    // Joining waits until the I/O thread has written everything and ended.
    io_thread_.join();
    shared_.reset();
}

}  // namespace zarvi::control
