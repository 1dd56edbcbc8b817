#include "lib/io_loop.hpp"

#include <optional>
#include <utility>

#include "lib/frame.hpp"
#include "lib/frame_router.hpp"

namespace zarvi::control {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds how late a queued frame, a due heartbeat or the shutdown is seen
// while the server is quiet.
constexpr std::chrono::milliseconds kReadSlice{10};

constexpr std::string_view kServerClosed = "the server closed the connection";

// One turn of the loop; the reason when the connection has to end.
class Turns {
public:
    Turns(WebSocket& socket, base::Receiver<std::string>& outgoing, ControlShared& shared, const ControlTiming& timing)
        : socket_(socket), outgoing_(outgoing), shared_(shared), timing_(timing) {}

    std::optional<std::string> run() {
        // Every queued frame goes out, in order, before anything else.
        while (auto text = outgoing_.try_recv()) {
            if (auto written = socket_.write_text(*text); !written) return sending_failed(written.error());
        }
        if (Clock::now() - last_heartbeat_ >= timing_.heartbeat_interval) {
            // Its reply is not awaited: the ref never enters `pending`.
            const auto heartbeat =
                frame_text(std::nullopt, shared_.draw_ref(), "phoenix", "heartbeat", nlohmann::json::object());
            if (auto written = socket_.write_text(heartbeat); !written) return sending_failed(written.error());
            last_heartbeat_ = Clock::now();
        }
        if (Clock::now() - last_received_ >= timing_.silence_timeout) {
            socket_.write_close();
            return silence_reason(timing_.silence_timeout);
        }
        auto outcome = socket_.read(kReadSlice);
        switch (outcome.kind) {
        case ReadKind::Text:
            last_received_ = Clock::now();
            route_text(shared_, outcome.text);
            return std::nullopt;
        case ReadKind::Other:
            last_received_ = Clock::now();
            return std::nullopt;
        case ReadKind::Nothing:
            return std::nullopt;
        case ReadKind::Closed:
            return std::string(kServerClosed);
        case ReadKind::Failed:
            return std::string(outcome.text);
        }
        return std::nullopt;
    }

private:
    // The first reason wins: a Close that the server sent while the frame
    // waited to be written is what ended the connection, not the write it
    // cancelled.
    std::string sending_failed(const base::Error& error) const {
        if (socket_.closed_by_server()) return std::string(kServerClosed);
        return "sending failed: " + error.to_string();
    }

    WebSocket& socket_;
    base::Receiver<std::string>& outgoing_;
    ControlShared& shared_;
    const ControlTiming& timing_;
    Clock::time_point last_heartbeat_ = Clock::now();
    Clock::time_point last_received_ = last_heartbeat_;
};

// After the client was dropped: the frames queued so far (its topics'
// leaves among them) go out before the Close frame. No reason is recorded.
void shut_down(WebSocket& socket, base::Receiver<std::string>& outgoing, ControlShared& shared) {
    while (auto text = outgoing.try_recv()) (void)socket.write_text(*text);
    socket.write_close();
    shared.fail_all_waiters();
}

}  // namespace

std::string silence_reason(std::chrono::milliseconds silence_timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silence_timeout).count();
    return "no answer from the server for " + std::to_string(seconds) + " s";
}

void control_io_loop(WebSocket& socket, base::Receiver<std::string>& outgoing, ControlShared& shared,
                     const ControlTiming& timing) {
    Turns turns(socket, outgoing, shared, timing);
    while (!shared.shutdown) {
        if (auto reason = turns.run()) {
            shared.record_close_reason(std::move(*reason));
            return;
        }
    }
    shut_down(socket, outgoing, shared);
}

base::Thread start_control_thread(WebSocket socket, base::Receiver<std::string> outgoing,
                                  std::shared_ptr<ControlShared> shared, const ControlTiming& timing) {
    struct Parts {
        WebSocket socket;
        base::Receiver<std::string> outgoing;
        std::shared_ptr<ControlShared> shared;
        ControlTiming timing;
    };
    // A thread body must be copyable; the parts it owns are not.
    auto parts = std::make_shared<Parts>(std::move(socket), std::move(outgoing), std::move(shared), timing);
    return base::spawn_thread("control-ws", [parts] {
        auto shared = std::move(parts->shared);
        {
            // Leaving the loop drops the queue's receiving end and the socket.
            auto socket = std::move(parts->socket);
            auto outgoing = std::move(parts->outgoing);
            control_io_loop(socket, outgoing, *shared, parts->timing);
        }
    });
}

}  // namespace zarvi::control
