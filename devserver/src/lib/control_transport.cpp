/*
 * Runs the control WebSocket server with Boost.Asio and Beast on one I/O thread. `Impl` owns the
 * io_context, an optional TLS context and the acceptor. Each accepted socket becomes a shared
 * `WsConnection`, which does the TLS handshake when there is a context and reads one HTTP request.
 * It then either upgrades, or answers with an error status and cuts the socket. Once upgraded, it
 * reads messages into the `ConnectionHandler` in a loop. Sends and closes from other threads are
 * posted to the executor that the single I/O thread runs, so connection state is only touched
 * there. Every pending callback holds a shared_ptr to its connection, which keeps it alive until
 * its last operation ends.
 */
#include "control_transport.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <string_view>

#include "zarvi/base/any_stream.hpp"
#include "zarvi/base/thread.hpp"

namespace zarvi::devserver {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

// Covers the TLS handshake and the HTTP request read through the TCP stream's deadline, then the
// WebSocket handshake through Beast's own timeout.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// A larger incoming message fails the read, which ends the connection through `finished`.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::string_view kSocketPath = "/socket/websocket";
// Must match one whole query parameter: "vsn=2.0.01" does not count.
constexpr std::string_view kVersionParameter = "vsn=2.0.0";

// The socket path, and the protocol version among the query parameters.
http::status check_target(std::string_view target) {
    // Examples: "/socket/websocket?a=1&vsn=2.0.0" gives ok, "/socket/websocket" gives bad_request,
    // "/other?vsn=2.0.0" gives not_found. With no '?', `substr(0, npos)` is the whole target.
    const auto query_start = target.find('?');
    if (target.substr(0, query_start) != kSocketPath) return http::status::not_found;
    std::string_view query = query_start == std::string_view::npos ? "" : target.substr(query_start + 1);
    while (!query.empty()) {
        const auto end = query.find('&');
        if (query.substr(0, end) == kVersionParameter) return http::status::ok;
        query = end == std::string_view::npos ? "" : query.substr(end + 1);
    }
    return http::status::bad_request;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Over TLS when given a context. Beast's code is built once for both, over
// the stream that hides which it is.
class WsConnection : public ConnectionSink, public std::enable_shared_from_this<WsConnection> {
public:
    // `open_transport` sets `tls_stream_` and `tcp_stream_` while `ws_` is built. This works
    // because those fields are declared before `ws_`: declared after it, their default
    // initializers would run later and reset them to null.
    WsConnection(ConnectionHandler& handler, tcp::socket socket, ssl::context* tls)
        : handler_(handler), ws_(open_transport(std::move(socket), tls)) {}

    // A failed handshake or read schedules nothing more, so the last shared_ptr goes and the
    // socket is destroyed; such a connection is never registered or reported.
    void start() {
        tcp_stream_->expires_after(kHandshakeTimeout);
        if (tls_stream_ != nullptr) {
            tls_stream_->async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
                if (!ec) self->read_request();
            });
        } else {
            read_request();
        }
    }

    // Text sent after a close was asked for or after a cut is dropped silently; otherwise strings
    // go out one at a time in the order posted.
    void send_text(std::string text) override {
        net::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
            if (self->close_requested_ || self->cut_) return;
            self->queue_.push_back(std::move(text));
            self->write_next();
        });
    }

    // A Cut drops the queue at once, while a CloseFrame is only sent by `write_next` once every
    // queued text has been written.
    void close(CloseKind kind) override {
        net::post(ws_.get_executor(), [self = this->shared_from_this(), kind] {
            if (kind == CloseKind::Cut) return self->cut();
            self->close_requested_ = true;
            self->write_next();
        });
    }

private:
    std::unique_ptr<base::StreamTransport> open_transport(tcp::socket socket, ssl::context* tls) {
        if (tls != nullptr) {
            auto transport = std::make_unique<base::StreamTransportOf<TlsStream>>(std::move(socket), *tls);
            tls_stream_ = &transport->stream();
            tcp_stream_ = &tls_stream_->next_layer();
            return transport;
        }
        auto transport = std::make_unique<base::StreamTransportOf<beast::tcp_stream>>(std::move(socket));
        tcp_stream_ = &transport->stream();
        return transport;
    }

    void read_request() {
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             if (!ec) self->upgrade();
                         });
    }

    // The path is checked before the Upgrade header, so a wrong path gets 404 even without
    // Upgrade, and 426 only comes with the right path.
    void upgrade() {
        const auto target = request_.target();
        auto status = check_target(std::string_view(target.data(), target.size()));
        if (status == http::status::ok && !websocket::is_upgrade(request_)) status = http::status::upgrade_required;
        if (status != http::status::ok) return refuse(status);

        // Turns off the TCP stream's deadline so a long-lived socket is not cut; with no idle
        // timeout and no pings, a silent client is ended only by Hub's heartbeat check.
        tcp_stream_->expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = kHandshakeTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.read_message_max(kMaxMessage);
        ws_.async_accept(request_, [self = this->shared_from_this()](error_code ec) {
            if (ec) return;
            // The handler learns of the connection only after the WebSocket accept succeeds;
            // `registered_` lets `finished` report only such connections.
            self->id_ = self->handler_.open_connection(self);
            self->registered_ = true;
            self->read_next();
        });
    }

    // The response is held by the callback so it outlives the async write; the socket is cut
    // whether or not the write succeeded. A 404 carries the body "Not Found\n".
    void refuse(http::status status) {
        auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
        response->set(http::field::content_type, "text/plain");
        response->body() = std::string(http::obsolete_reason(status)) + "\n";
        response->keep_alive(false);
        response->prepare_payload();
        http::async_write(ws_.next_layer(), *response,
                          [self = this->shared_from_this(), response](error_code, std::size_t) { self->cut(); });
    }

    void read_next() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->finished();
            // Binary messages are read and discarded; every read error, including the one after
            // the peer answers a Close frame, goes to `finished`.
            if (self->ws_.got_text()) self->handler_.on_text(self->id_, beast::buffers_to_string(self->buffer_.data()));
            self->buffer_.consume(self->buffer_.size());
            self->read_next();
        });
    }

    // Allows one write in flight at a time; after the Close frame is sent, or after a cut, nothing
    // more is written.
    void write_next() {
        if (writing_ || close_sent_ || cut_) return;
        if (queue_.empty()) {
            if (close_requested_) send_close();
            return;
        }
        writing_ = true;
        ws_.text(true);
        ws_.async_write(net::buffer(queue_.front()), [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->writing_ = false;
            // The front string is not popped on failure, because the connection is finished with.
            if (ec || self->cut_) return self->cut();
            self->queue_.pop_front();
            self->write_next();
        });
    }

    // The pending read ends once the peer answers the Close frame.
    void send_close() {
        close_sent_ = true;
        ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](error_code ec) {
            // On success nothing is needed here: the read loop gets its error once the close
            // completes and reports the end.
            if (ec) self->cut();
        });
    }

    // A write in progress still owns the front of the queue, so the queue
    // stays as it is until the connection object goes.
    void cut() {
        // Closing the socket aborts the pending read, whose error runs `finished`, so a registered
        // connection is still reported once.
        cut_ = true;
        error_code ignored;
        auto& socket = tcp_stream_->socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    void finished() {
        // `reported_` keeps `on_closed` to at most one call per connection.
        if (!registered_ || reported_) return;
        reported_ = true;
        handler_.on_closed(id_);
    }

    ConnectionHandler& handler_;
    // Set while `ws_` is made; both live in it.
    TlsStream* tls_stream_ = nullptr;
    beast::tcp_stream* tcp_stream_ = nullptr;
    // No permessage-deflate: it is never enabled, and leaving it out of the
    // stream type keeps its code out of the build.
    websocket::stream<base::AnyStream, false> ws_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    std::deque<std::string> queue_;
    // Meaningful only once `registered_` is set.
    ConnectionId id_ = 0;
    bool registered_ = false;
    bool reported_ = false;
    bool writing_ = false;
    bool close_requested_ = false;
    bool close_sent_ = false;
    bool cut_ = false;
};

base::Result<void> system_failure(std::string what, const error_code& ec) {
    return base::fail(what + ": " + ec.message());
}

}  // namespace

// The work guard keeps `io.run` from returning when nothing is pending, such as after
// `stop_accepting` with no sockets open; only `stop` ends the thread.
struct ControlTransport::Impl {
    explicit Impl(ConnectionHandler& h) : handler(h) {}

    void accept_next() {
        acceptor.async_accept([this](error_code ec, tcp::socket socket) {
            // `operation_aborted` means the acceptor was closed, so no new accept is queued; other
            // errors skip that one socket and keep listening.
            if (ec == net::error::operation_aborted) return;
            if (!ec) {
                std::make_shared<WsConnection>(handler, std::move(socket), tls ? &*tls : nullptr)->start();
            }
            accept_next();
        });
    }

    // Port 0 lets the system choose, and `bound_port` reads back the port actually bound. Only the
    // first resolved address is used.
    base::Result<void> listen(const std::string& host, std::uint16_t port) {
        error_code ec;
        tcp::resolver resolver(io);
        const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
        if (ec || results.empty()) return system_failure("resolve " + host, ec);
        const tcp::endpoint endpoint = *results.begin();
        if (acceptor.open(endpoint.protocol(), ec); ec) return system_failure("socket", ec);
        if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return system_failure("setsockopt", ec);
        if (acceptor.bind(endpoint, ec); ec) return system_failure("bind " + host + ":" + std::to_string(port), ec);
        if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return system_failure("listen", ec);
        bound_port = acceptor.local_endpoint().port();
        return {};
    }

    base::Result<void> load_tls(const TlsFiles& files) {
        error_code ec;
        tls.emplace(ssl::context::tls_server);
        if (tls->use_certificate_chain_file(files.certificate_chain, ec); ec) {
            return system_failure("TLS certificate " + files.certificate_chain, ec);
        }
        if (tls->use_private_key_file(files.private_key, ssl::context::pem, ec); ec) {
            return system_failure("TLS key " + files.private_key, ec);
        }
        return {};
    }

    ConnectionHandler& handler;
    net::io_context io{1};
    net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{io};
    std::uint16_t bound_port = 0;
    base::Thread thread;
};

// TLS files are loaded before binding, so a bad certificate fails without opening a port. On any
// failure the Impl is destroyed before a thread exists. The first accept is queued before the
// thread starts running `io`.
base::Result<std::unique_ptr<ControlTransport>> ControlTransport::start(ConnectionHandler& handler,
                                                                        const std::string& host, std::uint16_t port,
                                                                        const std::optional<TlsFiles>& tls) {
    auto impl = std::make_unique<Impl>(handler);
    if (tls) {
        if (auto loaded = impl->load_tls(*tls); !loaded) return std::unexpected(loaded.error());
    }
    if (auto listening = impl->listen(host, port); !listening) {
        return std::unexpected(std::move(listening.error()).context("control socket"));
    }
    impl->accept_next();
    Impl* raw = impl.get();
    // The raw pointer stays valid because `stop`, run by the destructor, joins this thread before
    // `impl_` is destroyed.
    impl->thread = base::spawn_thread("devsrv-control", [raw] { raw->io.run(); });
    return std::unique_ptr<ControlTransport>(new ControlTransport(std::move(impl)));
}

ControlTransport::ControlTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlTransport::~ControlTransport() { stop(); }

std::uint16_t ControlTransport::port() const { return impl_->bound_port; }

// The acceptor is closed on the I/O thread, which alone uses it, and the caller waits on the
// promise; that wait is what makes capturing locals by reference valid. After `stop`, the thread
// is joined and this returns at once.
void ControlTransport::stop_accepting() {
    if (!impl_->thread.joinable()) return;
    std::promise<void> closed;
    net::post(impl_->io, [&] {
        error_code ignored;
        impl_->acceptor.close(ignored);
        closed.set_value();
    });
    closed.get_future().wait();
}

// `io.stop` abandons pending handlers instead of running them; a second call finds the thread
// joined and returns.
void ControlTransport::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->io.stop();
    impl_->thread.join();
}

}  // namespace zarvi::devserver
