/*
 * Speaks Phoenix v2 array frames over the WebSocket test client. Each push takes its ref from one
 * rising counter, and join, request and heartbeat then wait for the phx_reply carrying that ref.
 * Every wait goes through wait_for, which scans the frames kept from earlier reads before reading
 * more until the deadline. A frame that arrives while another is awaited therefore stays in kept_
 * for a later wait. Once a Close or Ended message is seen, ended_ is set and no further reads are
 * made.
 */
#include "zarvi/devserver/testing/phoenix_test_client.hpp"

#include "zarvi/base/fatal.hpp"

namespace zarvi::devserver::testing {

using Clock = std::chrono::steady_clock;

base::Result<PhoenixTestClient> PhoenixTestClient::connect(std::uint16_t port, WsTestClient::Options options) {
    auto socket = WsTestClient::connect(port, std::move(options));
    if (!socket) return std::unexpected(socket.error());
    return PhoenixTestClient(std::move(*socket));
}

std::string PhoenixTestClient::push(const json& join_ref, const std::string& topic, const std::string& event,
                                    const json& payload) {
    // Refs count up from "1" and never repeat within one client.
    const std::string ref = std::to_string(++next_ref_);
    send_raw(json::array({join_ref, ref, topic, event, payload}).dump());
    return ref;
}

void PhoenixTestClient::send_raw(const std::string& text) {
    // A closed socket shows up in the waits that follow.
    (void)socket_.send_text(text);
}

std::optional<json> PhoenixTestClient::join(const std::string& topic, const json& payload) {
    // Predicts the ref push is about to take, so the join's join_ref equals its own ref; with
    // next_ref_ at 3, both are "4".
    const std::string ref = std::to_string(next_ref_ + 1);
    push(ref, topic, "phx_join", payload);
    auto reply = wait_reply(ref);
    // Only an ok reply records the join_ref; an error reply leaves the topic unjoined.
    if (reply && (*reply)[4]["status"] == "ok") join_refs_[topic] = ref;
    return reply;
}

std::optional<json> PhoenixTestClient::request(const std::string& topic, const std::string& event,
                                               const json& payload) {
    const auto found = join_refs_.find(topic);
    // A topic not joined here is sent with a null join_ref instead of failing.
    return wait_reply(push(found == join_refs_.end() ? json(nullptr) : json(found->second), topic, event, payload));
}

std::optional<json> PhoenixTestClient::heartbeat() {
    return wait_reply(push(nullptr, "phoenix", "heartbeat", json::object()));
}

std::string PhoenixTestClient::leave(const std::string& topic) {
    // at throws for a topic never joined with an ok reply; the returned ref lets the caller wait
    // for the leave's reply.
    const std::string ref = push(join_refs_.at(topic), topic, "phx_leave", json::object());
    join_refs_.erase(topic);
    return ref;
}

bool PhoenixTestClient::read_one(Clock::time_point deadline) {
    if (ended_) return false;
    // Rounded up, so a remainder under a millisecond still gets a 1 ms read; a deadline already
    // past reads with zero.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const auto message = socket_.read(std::max(left, std::chrono::milliseconds(0)));
    if (!message) return false;
    if (message->kind == WsMessage::Kind::Close || message->kind == WsMessage::Kind::Ended) {
        ended_ = message->kind;
        return false;
    }
    // Binary messages are dropped but still count as a message read.
    if (message->kind != WsMessage::Kind::Text) return true;
    json frame = json::parse(message->text, nullptr, false);
    // Text that is not JSON is fatal, since every text frame from the server is expected to be a
    // Phoenix array.
    if (frame.is_discarded()) base::fatal("the devserver sent text that is not JSON: " + message->text);
    kept_.push_back(std::move(frame));
    return true;
}

std::optional<json> PhoenixTestClient::wait_for(const std::function<bool(const json&)>& match,
                                                std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // checked survives across reads, so frames already rejected are not tested again; a match
    // returns before the erase could shift the indexes under the scan.
    std::size_t checked = 0;
    while (true) {
        for (; checked < kept_.size(); ++checked) {
            if (match(kept_[checked])) {
                json frame = std::move(kept_[checked]);
                kept_.erase(kept_.begin() + std::ptrdiff_t(checked));
                return frame;
            }
        }
        // Kept frames can still match after the end; nothing is returned only when none matched
        // and the connection has ended or the deadline has passed.
        if (ended_ || Clock::now() >= deadline) return std::nullopt;
        read_one(deadline);
    }
}

std::optional<json> PhoenixTestClient::wait_event(const std::string& topic, const std::string& event,
                                                  std::chrono::milliseconds timeout) {
    return wait_for([&](const json& f) { return f[2] == topic && f[3] == event; }, timeout);
}

std::optional<json> PhoenixTestClient::wait_reply(const std::string& ref, std::chrono::milliseconds timeout) {
    return wait_for([&](const json& f) { return f[3] == "phx_reply" && f[1] == ref; }, timeout);
}

std::optional<WsMessage::Kind> PhoenixTestClient::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!ended_ && Clock::now() < deadline) read_one(deadline);
    return ended_;
}

}  // namespace zarvi::devserver::testing
