// The tests' server: all of its Beast code is in this one translation unit.
#include "test_server.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>
#include <thread>

#include "zarvi/base/any_stream.hpp"
#include "zarvi/base/channel.hpp"

namespace zarvi::control::testing {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// One entry of a session's write queue; `text` matters only for Text.
struct Outgoing {
    enum class Kind { Text, Ping, Close } kind;
    std::string text;
};

class Session;

}  // namespace

// Owns an io_context run by its own thread. Sessions and accept handlers run only there. The test
// thread reaches them through `post`, the event channel, the record mutex and the atomic pong
// count.
class TestServer::Impl {
public:
    // Binding port 0 lets the system choose a free loopback port, which port() reads back.
    // `options_` is declared before `acceptor_`, so it is already built when the acceptor reads
    // `ipv6`. The TLS context is loaded and the first accept queued before the thread starts
    // running.
    explicit Impl(Options options)
        : options_(std::move(options)),
          acceptor_(io_, tcp::endpoint(
                             options_.ipv6 ? net::ip::make_address("::1") : net::ip::make_address("127.0.0.1"), 0)) {
        if (options_.tls) {
            tls_.emplace(ssl::context::tls_server);
            tls_->use_certificate_chain(net::buffer(options_.tls->certificate));
            tls_->use_private_key(net::buffer(options_.tls->private_key), ssl::context::pem);
        }
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }

    // stop() makes run() return without running pending handlers, which the work guard would
    // otherwise keep waiting for, and join waits for that.
    ~Impl() {
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    void post(Outgoing message);

    // Called on the io thread; the test thread receives through `next_event`.
    void event(ServerEvent::Kind kind, std::string text = {}) { events_.first.send({kind, std::move(text)}); }

    // Waits until now + `limit` and gives nullopt if nothing arrived by then.
    std::optional<ServerEvent> next_event(std::chrono::milliseconds limit) {
        auto got = events_.second.recv_until(std::chrono::steady_clock::now() + limit);
        if (!got) return std::nullopt;
        return std::move(*got);
    }

    // Each connection's upgrade overwrites the last, so only the latest is kept.
    void record(UpgradeRecord upgrade) {
        std::lock_guard lock(record_mutex_);
        upgrade_ = std::move(upgrade);
    }
    UpgradeRecord upgrade() const {
        std::lock_guard lock(record_mutex_);
        return upgrade_;
    }

    // Runs the responder on the io thread; with no responder nothing is answered.
    std::vector<std::string> answers(const std::string& text) const {
        return options_.responder ? options_.responder(text) : std::vector<std::string>{};
    }

    // Atomic because sessions increment it on the io thread while the test thread reads it.
    std::atomic<int> pongs{0};

    TestServer::Mode mode() const { return options_.mode; }

private:
    // Each accepted socket is served and the accept re-armed; an accept error ends the loop.
    void accept() {
        acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (error) return;
            serve(std::move(socket));
            accept();
        });
    }

    void serve(tcp::socket socket);
    void serve_http(tcp::socket socket);
    void wait_for_close(std::shared_ptr<tcp::socket> socket, std::shared_ptr<std::array<char, 4096>> buffer);

    Options options_;
    net::io_context io_;
    // Keeps io_.run() from returning while no work is queued, for example before any client
    // connects.
    net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
    std::optional<ssl::context> tls_;
    tcp::acceptor acceptor_;
    std::pair<base::Sender<ServerEvent>, base::Receiver<ServerEvent>> events_ = base::make_channel<ServerEvent>();
    // Weak so a finished session is freed; only the latest WebSocket session receives posted
    // messages.
    std::weak_ptr<Session> current_;
    // Silent-mode sockets are kept here so they stay open, unanswered, for the server's lifetime.
    std::vector<std::shared_ptr<tcp::socket>> silent_;
    mutable std::mutex record_mutex_;
    UpgradeRecord upgrade_;
    std::thread thread_;
};

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = ssl::stream<beast::tcp_stream>;
// No permessage-deflate: it is never offered, and leaving it out of the
// stream type keeps its code out of the build. Beast's code is built once,
// for plain TCP and TLS alike.
using WsStream = websocket::stream<base::AnyStream, false>;

// Over TLS when given a context.
class Session final : public std::enable_shared_from_this<Session> {
public:
    // open_transport sets `tls_stream_` while `ws_` is built. This works only because
    // `tls_stream_` is declared before `ws_`; declared after it, its nullptr initializer would run
    // later and wipe the pointer.
    Session(TestServer::Impl& server, tcp::socket socket, ssl::context* tls)
        : server_(server), ws_(open_transport(std::move(socket), tls)) {}

    // Must be called once, after the session is owned by a shared_ptr. Over TLS the handshake
    // comes first, then the SNI name is kept for the upgrade record; any failure is reported as
    // Ended.
    void start() {
        auto self = this->shared_from_this();
        if (tls_stream_ != nullptr) {
            tls_stream_->async_handshake(ssl::stream_base::server, [self](beast::error_code error) {
                if (error) return self->server_.event(ServerEvent::Kind::Ended, error.message());
                const char* name = SSL_get_servername(self->tls_stream_->native_handle(), TLSEXT_NAMETYPE_host_name);
                if (name != nullptr) self->server_name_ = name;
                self->read_upgrade();
            });
        } else {
            read_upgrade();
        }
    }

    // Runs on the io thread. Messages queued before the upgrade finishes wait for `open_`, and
    // `writing_` keeps a single write in flight.
    void send(Outgoing message) {
        queue_.push_back(std::move(message));
        if (open_ && !writing_) write_next();
    }

private:
    // For TLS, keeps a raw pointer to the SSL stream inside the transport, which `ws_` owns from
    // then on.
    std::unique_ptr<base::StreamTransport> open_transport(tcp::socket socket, ssl::context* tls) {
        if (tls == nullptr) return std::make_unique<base::StreamTransportOf<PlainStream>>(std::move(socket));
        auto transport = std::make_unique<base::StreamTransportOf<TlsStream>>(std::move(socket), *tls);
        tls_stream_ = &transport->stream();
        return transport;
    }

    // Reads the HTTP upgrade through the transport itself, so target, headers and SNI are recorded
    // before the WebSocket handshake completes.
    void read_upgrade() {
        auto self = this->shared_from_this();
        http::async_read(ws_.next_layer(), buffer_, request_, [self](beast::error_code error, std::size_t) {
            if (error) return self->server_.event(ServerEvent::Kind::Ended, error.message());
            UpgradeRecord upgrade{.target = std::string(self->request_.target()), .server_name = self->server_name_};
            for (const auto& field : self->request_) {
                upgrade.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            self->server_.record(std::move(upgrade));
            // A Close frame is told here: the read that meets it may still
            // end in an error when answering it fails.
            self->ws_.control_callback([self = self.get()](websocket::frame_type kind, beast::string_view) {
                // The callback is stored inside `ws_`, so it holds a raw pointer: a shared_ptr
                // there would keep the session alive through its own member.
                if (kind == websocket::frame_type::pong) ++self->server_.pongs;
                if (kind == websocket::frame_type::close) {
                    self->close_seen_ = true;
                    // reason().code is 0 when the Close frame carried no status code, which is the
                    // "0" tests see.
                    self->server_.event(ServerEvent::Kind::Close, std::to_string(self->ws_.reason().code));
                }
            });
            // CloseAndHold leaves Beast's message path here. Otherwise the session opens, flushes
            // anything already queued and starts reading.
            self->ws_.async_accept(self->request_, [self](beast::error_code accepted) {
                if (accepted) return self->server_.event(ServerEvent::Kind::Ended, accepted.message());
                if (self->server_.mode() == TestServer::Mode::CloseAndHold) return self->close_and_hold();
                self->open_ = true;
                self->write_next();
                self->read();
            });
        });
    }

    // Keeps one read outstanding. Each message is reported and then its responder answers are
    // queued. Once a Close was seen, the error that ends the read is not reported, so tests see
    // Close rather than Ended.
    void read() {
        auto self = this->shared_from_this();
        ws_.async_read(buffer_, [self](beast::error_code error, std::size_t) {
            if (error) {
                if (!self->close_seen_) self->server_.event(ServerEvent::Kind::Ended, error.message());
                return;
            }
            const std::string text = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.clear();
            self->server_.event(ServerEvent::Kind::Text, text);
            for (auto& answer : self->server_.answers(text)) self->send({Outgoing::Kind::Text, std::move(answer)});
            self->read();
        });
    }

    // Beast would end the connection after the closing handshake, so the
    // Close frame and whatever follows go past it, as raw bytes.
    void close_and_hold() {
        // 0x88 is FIN plus opcode 8 (Close); the second byte is an unmasked zero payload length,
        // as server frames are unmasked.
        static constexpr std::array<char, 2> kCloseFrame = {char(0x88), 0};
        auto self = this->shared_from_this();
        net::async_write(ws_.next_layer(), net::buffer(kCloseFrame), [self](beast::error_code error, std::size_t) {
            if (error) return self->server_.event(ServerEvent::Kind::Ended, error.message());
            self->hold();
        });
    }

    // Reads raw transport bytes after the Close frame was sent. Only the first byte of each chunk
    // read is examined, and the loop runs until a read error.
    void hold() {
        auto self = this->shared_from_this();
        ws_.next_layer().async_read_some(net::buffer(raw_), [self](beast::error_code error, std::size_t got) {
            if (error) return self->server_.event(ServerEvent::Kind::Ended, error.message());
            // A frame's first byte holds its opcode; 8 is Close.
            if (got > 0 && (self->raw_[0] & 0x0F) == 0x08) self->server_.event(ServerEvent::Kind::Close);
            self->hold();
        });
    }

    // The queue front is popped only in the completion handler, so its `text` buffer stays alive
    // during async_write. On error the whole queue is dropped and writing stops. The defaulted
    // size parameter lets the same handler serve async_ping and async_close, which pass only an
    // error.
    void write_next() {
        if (queue_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        auto self = this->shared_from_this();
        auto done = [self](beast::error_code error, std::size_t = 0) {
            self->queue_.pop_front();
            if (error) {
                self->queue_.clear();
                self->writing_ = false;
                return;
            }
            self->write_next();
        };
        Outgoing& next = queue_.front();
        switch (next.kind) {
        case Outgoing::Kind::Text:
            // Marks the outgoing message as a text frame rather than binary.
            ws_.text(true);
            ws_.async_write(net::buffer(next.text), done);
            break;
        case Outgoing::Kind::Ping:
            ws_.async_ping({}, done);
            break;
        case Outgoing::Kind::Close:
            ws_.async_close(websocket::close_code::normal, done);
            break;
        }
    }

    TestServer::Impl& server_;
    // Set while `ws_` is made, in which it lives.
    TlsStream* tls_stream_ = nullptr;
    WsStream ws_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    std::optional<std::string> server_name_;
    // Its front is the message being written while `writing_` is set.
    std::deque<Outgoing> queue_;
    std::array<unsigned char, 4096> raw_{};
    bool open_ = false;
    bool writing_ = false;
    bool close_seen_ = false;
};

}  // namespace

// Moves the message onto the io thread; if no session is alive by then, it is dropped.
void TestServer::Impl::post(Outgoing message) {
    net::post(io_, [this, message = std::move(message)]() mutable {
        if (auto session = current_.lock()) session->send(std::move(message));
    });
}

// `current_` is set after start(), so a later connection replaces it. TLS applies only to the
// WebSocket modes.
void TestServer::Impl::serve(tcp::socket socket) {
    switch (options_.mode) {
    case Mode::WebSocket:
    case Mode::CloseAndHold: {
        auto session = std::make_shared<Session>(*this, std::move(socket), tls_ ? &*tls_ : nullptr);
        session->start();
        current_ = session;
        return;
    }
    case Mode::Silent:
        silent_.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        return;
    case Mode::HttpAnswer:
    case Mode::Hangup:
        serve_http(std::move(socket));
        return;
    }
}

// The shared_ptrs keep the socket and buffer alive across handlers. The first read's result is not
// looked at: after one read_some, Hangup closes and HttpAnswer writes `http_answer` byte for byte.
void TestServer::Impl::serve_http(tcp::socket accepted) {
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    auto buffer = std::make_shared<std::array<char, 4096>>();
    socket->async_read_some(net::buffer(*buffer), [this, socket, buffer](beast::error_code, std::size_t) {
        if (options_.mode == Mode::Hangup) {
            socket->close();
            return event(ServerEvent::Kind::Ended);
        }
        net::async_write(*socket, net::buffer(options_.http_answer),
                         [this, socket, buffer](beast::error_code, std::size_t) { wait_for_close(socket, buffer); });
    });
}

// Reads until the read fails, for example at end of stream when the client closes, and then
// reports Ended with that error's message.
void TestServer::Impl::wait_for_close(std::shared_ptr<tcp::socket> socket,
                                      std::shared_ptr<std::array<char, 4096>> buffer) {
    socket->async_read_some(net::buffer(*buffer), [this, socket, buffer](beast::error_code error, std::size_t) {
        if (error) return event(ServerEvent::Kind::Ended, error.message());
        wait_for_close(socket, buffer);
    });
}

TestServer::TestServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
TestServer::~TestServer() = default;

std::uint16_t TestServer::port() const { return impl_->port(); }

std::optional<ServerEvent> TestServer::next_event(std::chrono::milliseconds limit) { return impl_->next_event(limit); }

// The event is consumed even when it is not text. Failures are recorded with ADD_FAILURE, which
// does not stop the test, and an empty string is returned.
std::string TestServer::next_text(std::chrono::milliseconds limit) {
    auto event = next_event(limit);
    if (!event) {
        ADD_FAILURE() << "no message reached the server";
        return {};
    }
    if (event->kind != ServerEvent::Kind::Text) {
        ADD_FAILURE() << "the server saw " << (event->kind == ServerEvent::Kind::Close ? "a Close frame" : "the end")
                      << " instead of a message";
        return {};
    }
    return event->text;
}

void TestServer::send_text(std::string text) { impl_->post({Outgoing::Kind::Text, std::move(text)}); }
void TestServer::send_ping() { impl_->post({Outgoing::Kind::Ping, {}}); }
void TestServer::send_close() { impl_->post({Outgoing::Kind::Close, {}}); }

UpgradeRecord TestServer::upgrade() const { return impl_->upgrade(); }
// Summed over every session since the server started.
int TestServer::pongs() const { return impl_->pongs; }

}  // namespace zarvi::control::testing
