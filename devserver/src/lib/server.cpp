/*
 * Wires the dev server's parts together and tears them down. start binds the UDP relay first, so
 * the hub can be given the port actually bound, then binds the admin port and the control
 * transport. Only after every bind has succeeded does it start the relay thread and the admin
 * listener. Each admin line is parsed into a command, which is sent by type to the hub, to the
 * relay's datagram scheduler, or to a stats report. stop closes clients with a grace period before
 * it halts the threads, in a fixed order.
 */
#include "zarvi/devserver/server.hpp"

#include <thread>
#include <variant>

#include "admin_command.hpp"
#include "admin_port.hpp"
#include "control_transport.hpp"
#include "hub.hpp"
#include "udp_relay.hpp"

namespace zarvi::devserver {
namespace {

// How long a stop waits for the clients to answer their Close frames.
constexpr auto kCloseGrace = std::chrono::milliseconds(500);
// At 5 ms per step, the 500 ms grace is checked at most about a hundred times.
constexpr auto kCloseGraceStep = std::chrono::milliseconds(5);

// Lets std::visit take one lambda per command type; the deduction guide below builds the type from
// the lambdas given.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Members are destroyed in reverse order, so the admin port and control transport go before the
// hub they call into, and the hub goes before the relay.
struct Server::Impl {
    std::unique_ptr<UdpRelay> relay;
    std::unique_ptr<Hub> hub;
    std::unique_ptr<ControlTransport> control;
    std::unique_ptr<AdminPort> admin_port;
    Ports ports;
    // Makes stop run once, since the destructor calls it again after an explicit stop.
    bool stopped = false;

    // Every command answers "ok" except stats, which answers "ok " followed by a JSON object.
    base::Result<std::string> run(const AdminCommand& command) {
        return std::visit(Overloaded{
                              [&](const CloseSockets& c) -> base::Result<std::string> {
                                  hub->close_sockets(c.kind);
                                  return "ok";
                              },
                              [&](const AnswerHeartbeats& c) -> base::Result<std::string> {
                                  hub->change_faults([&](ControlFaults& f) { f.answer_heartbeats = c.answer; });
                                  return "ok";
                              },
                              [&](const EndTopic& c) -> base::Result<std::string> {
                                  hub->end_topic(c.topic, c.event);
                                  return "ok";
                              },
                              [&](const SetJoinRefusal& c) -> base::Result<std::string> {
                                  // One command sets either the server-join or the voice-join
                                  // refusal, chosen by its target.
                                  hub->change_faults([&](ControlFaults& f) {
                                      (c.target == JoinTarget::Server ? f.refuse_server_joins : f.refuse_voice_joins) =
                                          c.refusal;
                                  });
                                  return "ok";
                              },
                              [&](const SetStateReplies& c) -> base::Result<std::string> {
                                  hub->change_faults([&](ControlFaults& f) { f.refuse_set_state = c.refuse; });
                                  return "ok";
                              },
                              [&](const SetVoiceBitrate& c) -> base::Result<std::string> {
                                  hub->change_faults([&](ControlFaults& f) { f.voice_bitrate_kbps = c.kbps; });
                                  return "ok";
                              },
                              [&](const SetUdpFaults& c) -> base::Result<std::string> {
                                  // UDP faults bypass the hub and go to the relay's scheduler,
                                  // which takes its own lock.
                                  relay->scheduler().configure(c.rates);
                                  return "ok";
                              },
                              [&](const ShowStats&) -> base::Result<std::string> {
                                  const HubStats s = hub->stats();
                                  // The hub's counters are joined by the sent count, which only
                                  // the relay keeps.
                                  const nlohmann::json stats = {{"connections", s.connections},
                                                                {"voice_sessions", s.voice_sessions},
                                                                {"datagrams_received", s.datagrams_received},
                                                                {"datagrams_accepted", s.datagrams_accepted},
                                                                {"datagrams_sent", relay->datagrams_sent()}};
                                  return "ok " + stats.dump();
                              },
                          },
                          command);
    }
};

base::Result<std::unique_ptr<Server>> Server::start(Config config) {
    auto impl = std::make_unique<Impl>();
    auto relay = UdpRelay::bind(config.host, config.udp_port);
    // An early return destroys impl, and with it whatever was already bound.
    if (!relay) return std::unexpected(relay.error());
    impl->relay = std::move(*relay);
    // The hub gets the relay's bound port, which may differ from the configured one, for example
    // when zero lets the system choose.
    impl->hub = std::make_unique<Hub>(std::move(config.rooms), impl->relay->port(), config.heartbeat_timeout);
    auto admin_port = AdminPort::bind(config.admin_port);
    if (!admin_port) return std::unexpected(admin_port.error());
    impl->admin_port = std::move(*admin_port);
    auto control = ControlTransport::start(*impl->hub, config.host, config.control_port, config.tls);
    if (!control) return std::unexpected(control.error());
    impl->control = std::move(*control);

    impl->ports =
        Ports{.control = impl->control->port(), .udp = impl->relay->port(), .admin = impl->admin_port->port()};
    // The relay thread starts only once every bind has succeeded.
    impl->relay->start(*impl->hub);
    std::unique_ptr<Server> server(new Server(std::move(impl)));
    // The admin callback keeps a raw pointer; stop halts the admin port before anything else, so
    // no line reaches a server being torn down.
    Server* raw = server.get();
    server->impl_->admin_port->start([raw](std::string_view line) {
        auto answer = raw->admin(line);
        return answer ? *answer : "error: " + answer.error().to_string();
    });
    return server;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

Ports Server::ports() const { return impl_->ports; }

base::Result<std::string> Server::admin(std::string_view command) {
    auto parsed = parse_admin_command(command);
    if (!parsed) return std::unexpected(parsed.error());
    return impl_->run(*parsed);
}

void Server::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    // The admin port stops first, so no command runs against parts that are being stopped.
    impl_->admin_port->stop();
    // Refuse new connects first, so a client that reconnects at once is not
    // let in to be cut off again when the grace ends.
    impl_->control->stop_accepting();
    // Each client gets a Close frame, then the loop waits until all have gone or the grace runs
    // out.
    impl_->hub->close_sockets(CloseKind::CloseFrame);
    const auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
    while (impl_->hub->connection_count() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kCloseGraceStep);
    }
    impl_->relay->stop();
    impl_->control->stop();
    // The sockets' I/O objects must go before the transport's I/O context.
    impl_->hub->forget_connections();
    // Destroying the transport here keeps it after forget_connections, whatever ~Impl would do.
    impl_->control.reset();
}

}  // namespace zarvi::devserver
