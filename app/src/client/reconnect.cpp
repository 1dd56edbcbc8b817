/*
 * Runs one pass of the session worker's connection upkeep: it drains the "server" and voice
 * topics, notices a lost connection, retries the connection with jittered backoff on a detached
 * thread, and rejoins the voice room that was lost. Losing the connection records a pending rejoin
 * and a reconnection; the reconnection only advances while there is no connection, and a rejoin
 * only runs while there is one. A device check follows when a voice session exists and its check
 * time has come.
 */
#include <array>

#include "session_worker.hpp"
#include "zarvi/base/random.hpp"
#include "zarvi/base/thread.hpp"

namespace zarvi::app {
namespace {

// The reason used when the client is still connected but the "server" topic errored or closed.
constexpr const char* kRoomListDropped = "the server dropped the room list";
constexpr const char* kConnectionClosed = "the connection closed";
constexpr const char* kAttemptFailed = "the connection attempt failed";
constexpr const char* kVoiceEnded = "The server ended the voice session.";
constexpr auto kRejoinAfterVoiceError = std::chrono::seconds(1);
// Base delay in seconds by failure count; the last value serves every later failure.
constexpr std::array<double, 6> kBackoffSeconds = {0, 0.5, 1, 2, 4, 5};

enum class Loss { None, Lost };

bool client_up(const SessionWorker& worker) { return worker.connection && worker.connection->client.is_connected(); }

// Events of the "server" topic; a failed topic ends the pass with a loss.
Loss take_server_events(SessionWorker& worker) {
    // Stops at the first error or close event; events after it stay unread, since the connection
    // is then dropped.
    while (auto event = worker.connection->server_channel.events().try_recv()) {
        if (event->event == "voice_state") {
            apply_voice_state(worker.presence, event->payload);
            presence_changed(worker);
        } else if (event->event == "voice_diff") {
            apply_voice_diff(worker.presence, event->payload);
            presence_changed(worker);
        } else if (event->event == "phx_error" || event->event == "phx_close") {
            return Loss::Lost;
        }
    }
    return Loss::None;
}

void take_voice_events(SessionWorker& worker) {
    while (worker.voice) {
        auto event = worker.voice->voice_channel.events().try_recv();
        if (!event) return;
        // A voice topic error schedules a rejoin of the same room one second later; a close ends
        // voice with a message and no rejoin.
        if (event->event == "phx_error") {
            const std::uint64_t room = worker.voice->room_id;
            drop_voice_session(worker);
            worker.rejoin = PendingRejoin{room, Clock::now() + kRejoinAfterVoiceError};
        } else if (event->event == "phx_close") {
            drop_voice_session(worker);
            worker.error = kVoiceEnded;
        }
    }
}

void lose_connection(SessionWorker& worker) {
    std::string reason = kRoomListDropped;
    if (!client_up(worker)) reason = worker.connection->client.close_reason().value_or(kConnectionClosed);
    if (worker.voice) {
        // Due at once, but made only after a reconnection gives a connection again, since rejoins
        // need one.
        worker.rejoin = PendingRejoin{worker.voice->room_id, Clock::now()};
        drop_voice_session(worker);
    }
    worker.connection.reset();
    worker.error.reset();
    // With no failures yet the base delay is zero, so the first attempt starts on the next pass.
    worker.reconnect = Reconnection{.attempt = std::nullopt,
                                    .reason = std::move(reason),
                                    .next_attempt = Clock::now() + reconnect_delay(0, base::random_fraction()),
                                    .failures = 0};
}

void fail_attempt(Reconnection& reconnection, std::string reason) {
    ++reconnection.failures;
    reconnection.reason = std::move(reason);
    reconnection.attempt.reset();
    reconnection.next_attempt = Clock::now() + reconnect_delay(reconnection.failures, base::random_fraction());
}

void advance_reconnection(SessionWorker& worker) {
    Reconnection& reconnection = *worker.reconnect;
    // With no attempt running, one is started once its time has come; otherwise the running one is
    // polled.
    if (!reconnection.attempt) {
        if (Clock::now() < reconnection.next_attempt) return;
        auto [sender, receiver] = base::make_channel<base::Result<ConnectedServer>>();
        auto thread = worker.start_thread("zarvi-reconnect", [server = worker.server, sender = std::move(sender)] {
            // A worker that has gone drops the outcome, closing what it connected.
            sender.send(connect_attempt(server));
        });
        if (!thread) {
            // Still waiting, at the same time: the next pass tries again.
            reconnection.reason = thread.error().to_string();
            return;
        }
        thread->detach();
        reconnection.attempt = std::move(receiver);
        return;
    }
    auto outcome = reconnection.attempt->try_recv();
    if (!outcome) {
        // A sending end dropped without a result counts as a failed attempt; an empty channel
        // means it is still connecting.
        if (outcome.error() == base::RecvError::Closed) fail_attempt(reconnection, kAttemptFailed);
        return;
    }
    if (!*outcome) {
        fail_attempt(reconnection, outcome->error().to_string());
        return;
    }
    ConnectedServer& connected = **outcome;
    worker.connection = std::move(connected.connection);
    worker.rooms = std::move(connected.rooms);
    worker.presence = std::move(connected.presence);
    presence_changed(worker);
    worker.reconnect.reset();
    // A pending rejoin becomes due at once on the new connection.
    if (worker.rejoin) worker.rejoin->due = Clock::now();
}

std::string room_name(const SessionWorker& worker, std::uint64_t room_id) {
    for (const auto& view : build_room_views(worker.rooms, worker.presence, std::nullopt)) {
        if (view.id == room_id) return view.name;
    }
    return "the voice room";
}

void make_due_rejoin(SessionWorker& worker) {
    if (!worker.rejoin || Clock::now() < worker.rejoin->due) return;
    const PendingRejoin rejoin = *worker.rejoin;
    // Cleared before joining, so only a failure below sets it again.
    worker.rejoin.reset();
    auto joined = join_voice_room(worker, rejoin.room_id);
    if (joined) return;
    drop_voice_session(worker);
    // A failed join on a live connection is reported and not retried; with the connection gone,
    // the same rejoin is kept for after reconnecting.
    if (client_up(worker)) {
        worker.error = "Couldn't rejoin " + room_name(worker, rejoin.room_id) + ": " + joined.error().to_string();
    } else {
        worker.rejoin = rejoin;  // made right after the reconnection
    }
}

}  // namespace

std::chrono::nanoseconds reconnect_delay(std::uint32_t failures, double r) {
    const double base = kBackoffSeconds[std::min<std::size_t>(failures, kBackoffSeconds.size() - 1)];
    // r is clamped to [0, 1], giving a factor from 0.75 to 1.25: 2 failures with r 0.5 give
    // exactly 1 s, while 7 failures use the last base of 5 s, from 3.75 to 6.25 s.
    const double factor = 0.75 + 0.5 * std::clamp(r, 0.0, 1.0);
    return std::chrono::nanoseconds(std::int64_t(base * factor * 1e9));
}

void pump_control_events(SessionWorker& worker) {
    if (worker.connection) {
        bool lost = take_server_events(worker) == Loss::Lost;
        // A client that closed without a close event on the topic is a loss as well.
        if (!lost && !client_up(worker)) lost = true;
        if (!lost) take_voice_events(worker);
        if (lost) lose_connection(worker);
    }
    if (!worker.connection) advance_reconnection(worker);
    if (worker.connection) make_due_rejoin(worker);
    if (worker.voice && Clock::now() >= worker.next_device_check) (void)apply_audio_devices(worker);
}

}  // namespace zarvi::app
