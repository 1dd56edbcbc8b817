#pragma once

// A byte stream for Beast's WebSocket and HTTP code that hides whether it
// runs over plain TCP or TLS. Beast instantiates its whole stack of composed
// operations for each stream type and each completion handler type; over
// this stream it does so once, and the layers below see only two handler
// types, so a Beast translation unit compiles in a fraction of the time.
// Each operation on the stream allocates its type-erased handler.

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace zarvi::base {

// The first buffers of a sequence, as a sequence of one fixed type. A
// longer sequence is written or read in part, as `write_some` and
// `read_some` may do anyway; the callers' composed operations loop.
template <class Buffer>
class BufferPrefix {
public:
    static constexpr std::size_t kMaxBuffers = 16;

    template <class Sequence>
    explicit BufferPrefix(const Sequence& buffers) {
        for (const Buffer buffer : boost::beast::buffers_range_ref(buffers)) {
            if (buffer.size() == 0) continue;
            if (count_ == kMaxBuffers) break;
            buffers_[count_++] = buffer;
        }
    }

    const Buffer* begin() const { return buffers_.data(); }
    const Buffer* end() const { return buffers_.data() + count_; }

private:
    std::array<Buffer, kMaxBuffers> buffers_{};
    std::size_t count_ = 0;
};

using MutableBuffers = BufferPrefix<boost::asio::mutable_buffer>;
using ConstBuffers = BufferPrefix<boost::asio::const_buffer>;
using TransferHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
using TeardownHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;

// What the stream needs of the layer below it.
class StreamTransport {
public:
    virtual ~StreamTransport() = default;
    virtual boost::asio::any_io_executor executor() = 0;
    virtual void read_some(const MutableBuffers& buffers, TransferHandler handler) = 0;
    virtual void write_some(const ConstBuffers& buffers, TransferHandler handler) = 0;
    // The WebSocket closing handshake's end of the connection (TLS shutdown,
    // then the TCP teardown), as Beast does it for the concrete stream.
    virtual void teardown(boost::beast::role_type role, TeardownHandler handler) = 0;
    virtual void teardown(boost::beast::role_type role, boost::beast::error_code& error) = 0;
    // Closes the socket at once, as Beast does on a time-out.
    virtual void close_socket() = 0;
};

// The transport over a concrete stream (a `beast::basic_stream`, or an SSL
// stream over one), which the owner keeps using for what is specific to it.
// The handlers are bound to the stream's executor, where Beast's operations
// would have run them: the type-erased handler's own executor cannot be
// required never to block, which Beast's teardown needs.
template <class Stream>
class StreamTransportOf final : public StreamTransport {
public:
    template <class... Args>
    explicit StreamTransportOf(Args&&... args) : stream_(std::forward<Args>(args)...) {}

    Stream& stream() { return stream_; }

    boost::asio::any_io_executor executor() override { return stream_.get_executor(); }
    void read_some(const MutableBuffers& buffers, TransferHandler handler) override {
        stream_.async_read_some(buffers, bound(std::move(handler)));
    }
    void write_some(const ConstBuffers& buffers, TransferHandler handler) override {
        stream_.async_write_some(buffers, bound(std::move(handler)));
    }
    void teardown(boost::beast::role_type role, TeardownHandler handler) override {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream_, bound(std::move(handler)));
    }
    void teardown(boost::beast::role_type role, boost::beast::error_code& error) override {
        using boost::beast::websocket::teardown;
        teardown(role, stream_, error);
    }
    void close_socket() override { boost::beast::close_socket(boost::beast::get_lowest_layer(stream_)); }

private:
    template <class Handler>
    auto bound(Handler handler) {
        return boost::asio::bind_executor(stream_.get_executor(), std::move(handler));
    }

    Stream stream_;
};

class AnyStream {
public:
    using executor_type = boost::asio::any_io_executor;

    explicit AnyStream(std::unique_ptr<StreamTransport> transport) : transport_(std::move(transport)) {}

    executor_type get_executor() { return transport_->executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](TransferHandler handler, const MutableBuffers& prefix) {
                transport_->read_some(prefix, std::move(handler));
            },
            token, MutableBuffers(buffers));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](TransferHandler handler, const ConstBuffers& prefix) {
                transport_->write_some(prefix, std::move(handler));
            },
            token, ConstBuffers(buffers));
    }

    // Found by Beast's unqualified calls.
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
        stream.transport_->teardown(role, TeardownHandler(std::forward<Handler>(handler)));
    }
    friend void teardown(boost::beast::role_type role, AnyStream& stream, boost::beast::error_code& error) {
        stream.transport_->teardown(role, error);
    }
    friend void beast_close_socket(AnyStream& stream) { stream.transport_->close_socket(); }

private:
    std::unique_ptr<StreamTransport> transport_;
};

}  // namespace zarvi::base
