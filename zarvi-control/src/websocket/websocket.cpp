// The only translation unit that includes Boost.Beast and Boost.Asio: the
// WebSocket client over TCP or TLS that the control connection runs on.
//
// Asio's blocking calls cannot time out (they ignore SO_RCVTIMEO), so every
// operation here is asynchronous and the calling thread runs the I/O context
// itself until the operation completes or its deadline passes.
#include "websocket/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "lib/http_reason.hpp"
#include "zarvi/base/any_stream.hpp"

namespace zarvi::control {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeTimeout = 10s;
constexpr auto kSendTimeout = 10s;

// A message is read in pieces of this size, so that its size is checked
// while it arrives and not only once it is whole.
constexpr std::size_t kReadPiece = 64 * 1024;

// Counts the bytes written to the socket. The Close frame is written through
// Beast's close operation, which then waits for the server's Close; the
// count tells when the frame itself is out, so nobody waits for the answer.
class WriteCounter {
public:
    std::uint64_t written() const { return written_; }

private:
    friend class beast::rate_policy_access;
    static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
    std::size_t available_read_bytes() const { return kUnlimited; }
    std::size_t available_write_bytes() const { return kUnlimited; }
    void transfer_read_bytes(std::size_t) {}
    void transfer_write_bytes(std::size_t bytes) { written_ += bytes; }
    void on_timer() {}

    std::uint64_t written_ = 0;
};

using TcpStream = beast::basic_stream<tcp, net::any_io_executor, WriteCounter>;

// The layer under the WebSocket. It zeroes every buffer before a read fills
// it, so that the bytes of a message already handed on (a session secret
// among them) do not linger in the WebSocket's own read buffer. Once the
// server's Close has been read it writes nothing more and tears nothing
// down: the Close is not answered, and nobody waits for the server to end
// its side.
template <class Stream>
class ClientTransport final : public base::StreamTransport {
public:
    template <class... Args>
    explicit ClientTransport(const bool& server_closed, Args&&... args)
        : server_closed_(server_closed), stream_(std::forward<Args>(args)...) {}

    Stream& stream() { return stream_; }

    net::any_io_executor executor() override { return stream_.get_executor(); }

    void read_some(const base::MutableBuffers& buffers, base::TransferHandler handler) override {
        for (const auto& buffer : buffers) wipe_bytes(buffer.data(), buffer.size());
        stream_.async_read_some(buffers, bound(std::move(handler)));
    }

    void write_some(const base::ConstBuffers& buffers, base::TransferHandler handler) override {
        if (server_closed_) {
            net::post(stream_.get_executor(), [handler = std::move(handler)]() mutable {
                std::move(handler)(net::error::operation_aborted, 0);
            });
            return;
        }
        stream_.async_write_some(buffers, bound(std::move(handler)));
    }

    void teardown(beast::role_type role, base::TeardownHandler handler) override {
        if (server_closed_) {
            net::post(stream_.get_executor(),
                      [handler = std::move(handler)]() mutable { std::move(handler)(beast::error_code()); });
            return;
        }
        using websocket::async_teardown;
        async_teardown(role, stream_, bound(std::move(handler)));
    }

    void teardown(beast::role_type role, beast::error_code& error) override {
        if (server_closed_) {
            error = {};
            return;
        }
        using websocket::teardown;
        teardown(role, stream_, error);
    }

    void close_socket() override { beast::close_socket(beast::get_lowest_layer(stream_)); }

private:
    template <class Handler>
    auto bound(Handler handler) {
        return net::bind_executor(stream_.get_executor(), std::move(handler));
    }

    const bool& server_closed_;
    Stream stream_;
};

// Asio's TLS stream: Beast's own wrapper does not compile with clang here.
using TlsStream = ssl::stream<TcpStream>;
// No permessage-deflate: it is never offered, and leaving it out of the
// stream type keeps its code out of the build. Beast's code is built once,
// for plain TCP and TLS alike.
using WsStream = websocket::stream<base::AnyStream, false>;

std::string status_text(const websocket::response_type& response) {
    const unsigned code = response.result_int();
    return std::to_string(code) + " " + std::string(http_reason_phrase(code));
}

std::string too_big_reason() {
    return "the server sent a message larger than " + std::to_string(kMaxMessageBytes / (1024 * 1024)) + " MiB";
}

// The HTTP parser's own texts ("bad version", "end of stream") read as if
// the program were at fault; what they mean for the person connecting is
// that something else listens at that address.
std::string handshake_reason(const beast::error_code& error) {
    if (error == http::error::end_of_stream) return "the server closed the connection without answering";
    // The first line of the answer is no HTTP status line.
    if (error == http::error::bad_version || error == http::error::bad_status || error == http::error::bad_reason)
        return "the server answered with something other than HTTP, so it is not a WebSocket server. Is this the "
               "right port?";
    return error.message();
}

base::Error timed_out(const std::string& host) { return base::Error("the handshake with " + host + " timed out"); }

base::Error handshake_failure(const beast::error_code& error, const websocket::response_type& response,
                              const std::string& host, SSL* tls) {
    if (error == websocket::error::upgrade_declined) {
        return base::Error(host + " answered HTTP " + status_text(response) +
                           " instead of opening a WebSocket. Is this a Zarvi server?");
    }
    if (error.category() == net::error::get_ssl_category()) {
        if (tls != nullptr && ERR_GET_REASON(error.value()) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
            const char* problem = X509_verify_cert_error_string(SSL_get_verify_result(tls));
            return base::Error(host + "'s certificate isn't trusted (" + problem +
                               "). Is the server's HTTPS set up, and is this the right name?");
        }
        return base::Error("secure connection to " + host + " failed: " + error.message());
    }
    return base::Error(handshake_reason(error)).context("WebSocket handshake with " + host);
}

}  // namespace

class WebSocket::Impl {
public:
    virtual ~Impl() = default;
    virtual base::Result<void> handshake(const HandshakeRequest& request) = 0;
    virtual base::Result<void> write_text(std::string_view text) = 0;
    virtual void write_close() = 0;
    virtual ReadOutcome read(std::chrono::milliseconds wait) = 0;
    virtual bool closed_by_server() const = 0;
};

namespace {

class Connection final : public WebSocket::Impl {
public:
    Connection(tcp::socket::native_handle_type socket_fd, const tcp& protocol, std::optional<ssl::context> tls_context,
               beast::error_code& error)
        : tls_context_(std::move(tls_context)), ws_(open_transport()) {
        lowest().socket().assign(protocol, socket_fd, error);
    }

    ~Connection() override {
        beast::error_code ignored;
        lowest().socket().close(ignored);
        // Lets the aborted operations finish while their state still exists.
        io_.poll();
    }

    base::Result<void> handshake(const HandshakeRequest& request) override {
        SSL* tls = nullptr;
        beast::error_code error;
        if (tls_stream_ != nullptr) {
            tls = tls_stream_->native_handle();
            if (request.tls->host_is_ip) {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), request.host.c_str());
            } else {
                SSL_set_tlsext_host_name(tls, request.host.c_str());
                SSL_set1_host(tls, request.host.c_str());
            }
            bool done = false;
            tls_stream_->async_handshake(ssl::stream_base::client, [&](beast::error_code result) {
                error = result;
                done = true;
            });
            if (!run_until(done, Clock::now() + kHandshakeTimeout)) return std::unexpected(timed_out(request.host));
            if (error) return std::unexpected(handshake_failure(error, {}, request.host, tls));
        }
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& upgrade) { upgrade.set(http::field::connection, "Upgrade"); }));
        websocket::response_type response;
        bool done = false;
        ws_.async_handshake(response, request.host_header, request.target, [&](beast::error_code result) {
            error = result;
            done = true;
        });
        if (!run_until(done, Clock::now() + kHandshakeTimeout)) return std::unexpected(timed_out(request.host));
        if (error) return std::unexpected(handshake_failure(error, response, request.host, tls));
        ws_.text(true);
        // The size is checked here, piece by piece: Beast's own limit would
        // answer with a Close frame and wait for the server to end.
        ws_.read_message_max(0);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) {
                server_closed_ = true;
            } else {
                control_seen_ = true;
            }
        });
        return {};
    }

    base::Result<void> write_text(std::string_view text) override {
        beast::error_code error;
        bool done = false;
        ws_.async_write(net::buffer(text.data(), text.size()), [&](beast::error_code result, std::size_t) {
            error = result;
            done = true;
        });
        if (!run_until(done, Clock::now() + kSendTimeout)) return base::fail("timed out");
        if (error) return base::fail(error.message());
        return {};
    }

    void write_close() override {
        const auto written_before = lowest().rate_policy().written();
        ws_.async_close(websocket::close_code::none, [this](beast::error_code) { close_done_ = true; });
        const auto deadline = Clock::now() + kSendTimeout;
        while (!close_done_ && lowest().rate_policy().written() == written_before) {
            if (io_.run_one_until(deadline) == 0) break;
        }
        // An automatic pong may have been the write just counted; the close
        // operation waiting behind it starts its own write now.
        io_.poll();
    }

    ReadOutcome read(std::chrono::milliseconds wait) override {
        if (!ready_ && !read_pending_) start_read();
        const auto deadline = Clock::now() + wait;
        while (!ready_ && !control_seen_) {
            if (io_.run_one_until(deadline) == 0) break;
        }
        if (ready_) return std::exchange(ready_, std::nullopt).value();
        if (std::exchange(control_seen_, false)) return {ReadKind::Other, {}};
        return {ReadKind::Nothing, {}};
    }

    bool closed_by_server() const override { return server_closed_ || (ready_ && ready_->kind == ReadKind::Closed); }

private:
    // TLS when there is a context for it; the streams stay reachable for
    // the TLS handshake and the written bytes.
    std::unique_ptr<base::StreamTransport> open_transport() {
        if (tls_context_) {
            auto transport =
                std::make_unique<ClientTransport<TlsStream>>(server_closed_, io_.get_executor(), *tls_context_);
            tls_stream_ = &transport->stream();
            tcp_stream_ = &tls_stream_->next_layer();
            return transport;
        }
        auto transport = std::make_unique<ClientTransport<TcpStream>>(server_closed_, io_.get_executor());
        tcp_stream_ = &transport->stream();
        return transport;
    }

    TcpStream& lowest() { return *tcp_stream_; }

    // Runs handlers until `done` is set. At the deadline the socket is
    // closed, and the aborted operation is still run to its end, since its
    // handler refers to the caller's state; returns false then.
    bool run_until(const bool& done, Clock::time_point deadline) {
        while (!done) {
            if (io_.run_one_until(deadline) == 0) {
                beast::error_code ignored;
                lowest().socket().close(ignored);
                while (!done) io_.run_one();
                return false;
            }
        }
        return true;
    }

    // Reads the next message piece by piece into `buffer_`; a message that
    // grows beyond the limit ends the connection at once.
    void start_read() {
        read_pending_ = true;
        ws_.async_read_some(buffer_, kReadPiece, [this](beast::error_code error, std::size_t) {
            read_pending_ = false;
            if (server_closed_ || error == websocket::error::closed || error == net::error::eof ||
                error == ssl::error::stream_truncated) {
                ready_ = ReadOutcome{ReadKind::Closed, {}};
            } else if (error) {
                ready_ = ReadOutcome{ReadKind::Failed, WipedText(error.message())};
            } else if (buffer_.size() > kMaxMessageBytes) {
                beast::error_code ignored;
                lowest().socket().close(ignored);
                ready_ = ReadOutcome{ReadKind::Failed, WipedText(too_big_reason())};
            } else if (!ws_.is_message_done()) {
                start_read();
                return;
            } else {
                const auto data = buffer_.cdata();
                ready_ = ReadOutcome{ws_.got_text() ? ReadKind::Text : ReadKind::Other,
                                     WipedText(static_cast<const char*>(data.data()), data.size())};
            }
            // Its allocator wipes what it frees.
            buffer_.clear();
            buffer_.shrink_to_fit();
        });
    }

    // The context outlives every object that uses it; the work guard keeps
    // it from stopping when no operation is pending.
    net::io_context io_;
    net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
    std::optional<ssl::context> tls_context_;
    // Set while `ws_` is made; both live in it.
    TlsStream* tls_stream_ = nullptr;
    TcpStream* tcp_stream_ = nullptr;
    // Read by the transport inside `ws_`, so declared before it.
    bool server_closed_ = false;
    WsStream ws_;
    beast::basic_flat_buffer<WipingAllocator<char>> buffer_;
    bool read_pending_ = false;
    std::optional<ReadOutcome> ready_;
    bool control_seen_ = false;
    bool close_done_ = false;
};

base::Result<ssl::context> tls_context(const TlsPeer& peer) {
    ssl::context context(ssl::context::tls_client);
    beast::error_code error;
    context.set_default_verify_paths(error);
    if (!error && !peer.extra_ca_file.empty()) context.load_verify_file(peer.extra_ca_file, error);
    if (error) return base::fail("the trust store cannot be loaded: " + error.message());
    context.set_verify_mode(ssl::verify_peer);
    // The TLS layer keeps the last records it deciphered unless told to
    // wipe them once they are handed on.
    SSL_CTX_set_options(context.native_handle(), SSL_OP_CLEANSE_PLAINTEXT);
    return context;
}

}  // namespace

base::Result<WebSocket> WebSocket::handshake(int socket_fd, const HandshakeRequest& request) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const int error_number = errno;
        ::close(socket_fd);
        return base::fail(base::system_error_text(error_number));
    }
    const tcp protocol = local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    std::optional<ssl::context> context;
    if (request.tls) {
        auto loaded = tls_context(*request.tls);
        if (!loaded) {
            ::close(socket_fd);
            return std::unexpected(loaded.error());
        }
        context.emplace(std::move(*loaded));
    }
    beast::error_code error;
    std::unique_ptr<Impl> impl = std::make_unique<Connection>(socket_fd, protocol, std::move(context), error);
    if (error) {
        ::close(socket_fd);
        return base::fail(error.message());
    }
    if (auto done = impl->handshake(request); !done) return std::unexpected(done.error());
    return WebSocket(std::move(impl));
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

base::Result<void> WebSocket::write_text(std::string_view text) { return impl_->write_text(text); }
void WebSocket::write_close() { impl_->write_close(); }
ReadOutcome WebSocket::read(std::chrono::milliseconds wait) { return impl_->read(wait); }
bool WebSocket::closed_by_server() const { return impl_->closed_by_server(); }

}  // namespace zarvi::control
