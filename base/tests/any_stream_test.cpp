/*
 * Tests AnyStream over a real loopback TCP connection. Each end is a beast::tcp_stream wrapped in
 * StreamTransportOf and erased into AnyStream, while a reference to the concrete stream is kept
 * for connecting and inspecting the socket. One test pushes a long buffer sequence with empty
 * pieces through the erased write and read; the other checks that closing cancels a pending read.
 */
#include "zarvi/base/any_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <string>
#include <vector>

namespace zarvi::base {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// tcp refers into the transport that stream took over, so it is usable only as long as stream
// keeps that transport.
struct ErasedTcp {
    AnyStream stream;
    beast::tcp_stream& tcp;
};

ErasedTcp erased_tcp(net::io_context& io) {
    auto transport = std::make_unique<StreamTransportOf<beast::tcp_stream>>(io.get_executor());
    auto& tcp = transport->stream();
    return {AnyStream(std::move(transport)), tcp};
}

// Both ends of a loopback connection, each behind the erased stream.
struct LoopbackPair {
    // io is declared first so it is built before the two streams that take its executor.
    net::io_context io;
    ErasedTcp client = erased_tcp(io);
    ErasedTcp server = erased_tcp(io);

    LoopbackPair() {
        // Port 0 lets the system pick a free port. The blocking connect can finish before accept
        // runs because the listen backlog holds the connection.
        tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        client.tcp.socket().connect(acceptor.local_endpoint());
        acceptor.accept(server.tcp.socket());
    }
};

TEST(AnyStream, LongAndGappedBufferSequencesArriveWholeAndInOrder) {
    LoopbackPair pair;
    // More buffers than one write takes, with empty ones among them.
    std::vector<std::string> pieces;
    std::string expected;
    // Three times kMaxBuffers pieces make the write take several rounds. Every fifth piece (i = 0,
    // 5, 10, …) is empty, and piece i holds i*7 copies of one letter.
    for (int i = 0; i < 3 * int(ConstBuffers::kMaxBuffers); ++i) {
        pieces.push_back(i % 5 == 0 ? std::string() : std::string(std::size_t(i * 7), char('a' + i % 26)));
        expected += pieces.back();
    }
    std::vector<net::const_buffer> out;
    for (const auto& piece : pieces) out.push_back(net::buffer(piece));
    std::string first(expected.size() / 3, '\0'), second(expected.size() - first.size(), '\0');
    // The read target is split unevenly with an empty buffer between, so async_read must pass over
    // the gap and carry on into second.
    const std::vector<net::mutable_buffer> in{net::buffer(first), net::mutable_buffer(), net::buffer(second)};

    std::size_t written = 0, read = 0;
    net::async_write(pair.client.stream, out, [&](beast::error_code error, std::size_t bytes) {
        EXPECT_FALSE(error) << error.message();
        written = bytes;
    });
    net::async_read(pair.server.stream, in, [&](beast::error_code error, std::size_t bytes) {
        EXPECT_FALSE(error) << error.message();
        read = bytes;
    });
    // Both operations share this io_context, so run returns only after both handlers have been
    // called.
    pair.io.run();

    EXPECT_EQ(written, expected.size());
    EXPECT_EQ(read, expected.size());
    EXPECT_EQ(first + second, expected);
}

TEST(AnyStream, ClosingTheSocketEndsAPendingRead) {
    LoopbackPair pair;
    char byte = 0;
    beast::error_code result;
    bool done = false;
    pair.server.stream.async_read_some(net::buffer(&byte, 1), [&](beast::error_code error, std::size_t) {
        result = error;
        done = true;
    });
    // Closing through the erased stream must reach the TCP socket, which the last check confirms
    // through the kept reference.
    beast::close_socket(pair.server.stream);
    pair.io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(result, net::error::operation_aborted);
    EXPECT_FALSE(pair.server.tcp.socket().is_open());
}

}  // namespace
}  // namespace zarvi::base
