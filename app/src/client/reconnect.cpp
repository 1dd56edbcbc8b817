#include <array>

#include "session_worker.hpp"
#include "zarvi/base/random.hpp"
#include "zarvi/base/thread.hpp"

namespace zarvi::app {
namespace {

constexpr const char* kRoomListDropped = "the server dropped the room list";
constexpr const char* kConnectionClosed = "the connection closed";
constexpr const char* kAttemptFailed = "the connection attempt failed";
constexpr const char* kVoiceEnded = "The server ended the voice session.";
constexpr auto kRejoinAfterVoiceError = std::chrono::seconds(1);
constexpr std::array<double, 6> kBackoffSeconds = {0, 0.5, 1, 2, 4, 5};

enum class Loss { None, Lost };

bool client_up(const SessionWorker& w) { return w.connection && w.connection->client.is_connected(); }

// Events of the "server" topic; a failed topic ends the pass with a loss.
Loss take_server_events(SessionWorker& w) {
    while (auto event = w.connection->server_channel.events().try_recv()) {
        if (event->event == "voice_state") {
            apply_voice_state(w.presence, event->payload);
            presence_changed(w);
        } else if (event->event == "voice_diff") {
            apply_voice_diff(w.presence, event->payload);
            presence_changed(w);
        } else if (event->event == "phx_error" || event->event == "phx_close") {
            return Loss::Lost;
        }
    }
    return Loss::None;
}

void take_voice_events(SessionWorker& w) {
    while (w.voice) {
        auto event = w.voice->voice_channel.events().try_recv();
        if (!event) return;
        if (event->event == "phx_error") {
            const std::uint64_t room = w.voice->room_id;
            drop_voice_session(w);
            w.rejoin = PendingRejoin{room, Clock::now() + kRejoinAfterVoiceError};
        } else if (event->event == "phx_close") {
            drop_voice_session(w);
            w.error = kVoiceEnded;
        }
    }
}

void lose_connection(SessionWorker& w) {
    std::string reason = kRoomListDropped;
    if (!client_up(w)) reason = w.connection->client.close_reason().value_or(kConnectionClosed);
    if (w.voice) {
        w.rejoin = PendingRejoin{w.voice->room_id, Clock::now()};
        drop_voice_session(w);
    }
    w.connection.reset();
    w.error.reset();
    w.reconnect = Reconnection{.attempt = std::nullopt,
                               .reason = std::move(reason),
                               .next_attempt = Clock::now() + reconnect_delay(0, base::random_fraction()),
                               .failures = 0};
}

void fail_attempt(Reconnection& r, std::string reason) {
    ++r.failures;
    r.reason = std::move(reason);
    r.attempt.reset();
    r.next_attempt = Clock::now() + reconnect_delay(r.failures, base::random_fraction());
}

void advance_reconnection(SessionWorker& w) {
    Reconnection& r = *w.reconnect;
    if (!r.attempt) {
        if (Clock::now() < r.next_attempt) return;
        auto [sender, receiver] = base::make_channel<base::Result<ConnectedServer>>();
        auto thread = w.start_thread("zarvi-reconnect", [server = w.server, sender = std::move(sender)] {
            // A worker that has gone drops the outcome, closing what it connected.
            sender.send(connect_attempt(server));
        });
        if (!thread) {
            // Still waiting, at the same time: the next pass tries again.
            r.reason = thread.error().to_string();
            return;
        }
        thread->detach();
        r.attempt = std::move(receiver);
        return;
    }
    auto outcome = r.attempt->try_recv();
    if (!outcome) {
        if (outcome.error() == base::RecvError::Closed) fail_attempt(r, kAttemptFailed);
        return;
    }
    if (!*outcome) {
        fail_attempt(r, outcome->error().to_string());
        return;
    }
    ConnectedServer& connected = **outcome;
    w.connection = std::move(connected.connection);
    w.rooms = std::move(connected.rooms);
    w.presence = std::move(connected.presence);
    presence_changed(w);
    w.reconnect.reset();
    if (w.rejoin) w.rejoin->due = Clock::now();
}

std::string room_name(const SessionWorker& w, std::uint64_t room_id) {
    for (const auto& view : build_room_views(w.rooms, w.presence, std::nullopt)) {
        if (view.id == room_id) return view.name;
    }
    return "the voice room";
}

void make_due_rejoin(SessionWorker& w) {
    if (!w.rejoin || Clock::now() < w.rejoin->due) return;
    const PendingRejoin rejoin = *w.rejoin;
    w.rejoin.reset();
    auto joined = join_voice_room(w, rejoin.room_id);
    if (joined) return;
    drop_voice_session(w);
    if (client_up(w)) {
        w.error = "Couldn't rejoin " + room_name(w, rejoin.room_id) + ": " + joined.error().to_string();
    } else {
        w.rejoin = rejoin;  // made right after the reconnection
    }
}

}  // namespace

std::chrono::nanoseconds reconnect_delay(std::uint32_t failures, double r) {
    const double base = kBackoffSeconds[std::min<std::size_t>(failures, kBackoffSeconds.size() - 1)];
    const double factor = 0.75 + 0.5 * std::clamp(r, 0.0, 1.0);
    return std::chrono::nanoseconds(std::int64_t(base * factor * 1e9));
}

void pump_control_events(SessionWorker& w) {
    if (w.connection) {
        bool lost = take_server_events(w) == Loss::Lost;
        if (!lost && !client_up(w)) lost = true;
        if (!lost) take_voice_events(w);
        if (lost) lose_connection(w);
    }
    if (!w.connection) advance_reconnection(w);
    if (w.connection) make_due_rejoin(w);
    if (w.voice && Clock::now() >= w.next_device_check) (void)apply_audio_devices(w);
}

}  // namespace zarvi::app
