#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zarvi/base/channel.hpp"
#include "zarvi/base/error.hpp"
#include "zarvi/base/thread.hpp"

namespace zarvi::control {

// The timing of one connection. The caller chooses it; there are no defaults.
struct ControlTiming {
    // Time between two heartbeats.
    std::chrono::milliseconds heartbeat_interval;
    // Longest time without any frame from the server before the connection is given up.
    std::chrono::milliseconds silence_timeout;
};

// The answer to a request.
struct ControlReply {
    // The reply payload's "response"; null when it has none.
    nlohmann::json response;
    // True exactly when the reply payload's "status" is the string "ok".
    bool ok = false;
};

// One event that the server sent on a joined topic.
struct ChannelEvent {
    std::string event;
    nlohmann::json payload;
};

// The state one connection shares between its client, its topic handles and
// its I/O thread.
struct ControlShared;

class ChannelHandle;

// The owner's handle of one control connection. Dropping it closes the
// connection: every frame queued so far is written, then a Close frame.
class ControlClient {
public:
    ControlClient(std::shared_ptr<ControlShared> shared, base::Thread io_thread);
    ControlClient(ControlClient&&) noexcept;
    ControlClient& operator=(ControlClient&&) noexcept;
    ~ControlClient();

    // False once the connection has ended, whatever the cause.
    bool is_connected() const;
    // The first reason for which the connection ended; nothing while it is
    // up or when it ended because the client was dropped.
    std::optional<std::string> close_reason() const;

    // Joins a topic and waits for the server's answer (at most 5 s).
    base::Result<ChannelHandle> join_topic(std::string topic, nlohmann::json payload);

    ControlShared& shared() const { return *shared_; }

private:
    void close();

    std::shared_ptr<ControlShared> shared_;
    base::Thread io_thread_;
};

// A joined topic. Dropping it leaves the topic ("phx_leave", not waited for).
class ChannelHandle {
public:
    ChannelHandle(base::Receiver<ChannelEvent> events, std::string topic, std::string join_ref, nlohmann::json reply,
                  std::shared_ptr<ControlShared> shared);
    ChannelHandle(ChannelHandle&&) noexcept;
    ChannelHandle& operator=(ChannelHandle&&) noexcept;
    ~ChannelHandle();

    // The topic's events in arrival order; closed once the connection has
    // ended and the events still queued have been taken.
    base::Receiver<ChannelEvent>& events() { return events_; }
    const std::string& topic() const { return topic_; }
    const std::string& join_ref() const { return join_ref_; }
    // The response of the join's reply.
    const nlohmann::json& reply() const { return reply_; }
    // Moves the response out, leaving null: for replies that carry secrets.
    nlohmann::json take_reply() { return std::exchange(reply_, nullptr); }
    ControlShared& shared() const { return *shared_; }

private:
    void leave();

    // Declared in the order of the record; members are released in reverse,
    // so the event queue goes last.
    base::Receiver<ChannelEvent> events_;
    std::string topic_;
    std::string join_ref_;
    nlohmann::json reply_;
    std::shared_ptr<ControlShared> shared_;
};

// Opens the control connection for a server address as the user typed it:
// the socket URL, name resolution, TCP (10 s per address), TLS for wss
// verified against the system's trust store, and the WebSocket upgrade; then
// starts the connection's I/O thread "control-ws".
base::Result<ControlClient> connect_control(std::string_view address, const ControlTiming& timing);

// Sends a frame on a topic and waits for its reply, at most 5 s. A reply
// whose status is not "ok" is still a result.
base::Result<ControlReply> push_request(ControlShared& shared, const std::string& join_ref, const std::string& topic,
                                        const std::string& event, nlohmann::json payload);

// Queues a frame without waiting for anything.
base::Result<void> push_message(ControlShared& shared, const std::string& join_ref, const std::string& ref,
                                const std::string& topic, const std::string& event, nlohmann::json payload);

}  // namespace zarvi::control
