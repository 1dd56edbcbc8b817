/*
 * Opens a control connection in fixed stages: the typed address becomes a socket URL, which is
 * split into host, port, host header and request target; TCP connects; for TLS the host is
 * classified before the WebSocket handshake; then the outgoing frame channel is made, its sender
 * kept in the shared state and its receiver given to the I/O thread. Any stage's error is returned
 * at once, so no later stage runs and nothing is started.
 */
#include "lib/connect.hpp"

#include <memory>
#include <utility>

#include "lib/control_shared.hpp"
#include "lib/io_loop.hpp"
#include "lib/server_name.hpp"
#include "lib/socket_url.hpp"
#include "lib/tcp_connect.hpp"
#include "websocket/websocket.hpp"

namespace zarvi::control {

base::Result<ControlClient> connect_control(std::string_view address, const ControlTiming& timing) {
    // The public overload passes default options, so no trust anchor beyond the system's is added.
    return connect_control(address, timing, ConnectOptions{});
}

base::Result<ControlClient> connect_control(std::string_view address, const ControlTiming& timing,
                                            const ConnectOptions& options) {
    auto url = socket_url(address);
    if (!url) return std::unexpected(url.error());
    auto target = parse_socket_url(*url);
    if (!target) return std::unexpected(target.error());
    auto socket = connect_tcp(target->host, target->port);
    if (!socket) return std::unexpected(socket.error());

    HandshakeRequest request{
        .host = target->host, .host_header = target->host_header, .target = target->request_target};
    if (target->tls) {
        // An invalid name fails here, before any handshake bytes are sent; an IP host is flagged
        // so the TLS peer treats it as an address.
        const auto kind = server_name_kind(target->host);
        if (kind == ServerNameKind::Invalid) return base::fail(target->host + " is not a valid server name");
        request.tls = TlsPeer{.host_is_ip = kind == ServerNameKind::Ip, .extra_ca_file = options.extra_ca_file};
    }
    // The raw socket is released, so from here the WebSocket owns it.
    auto websocket = WebSocket::handshake(socket->release(), request);
    if (!websocket) return std::unexpected(websocket.error());

    // The client and its topics push onto one end while the I/O thread drains the other.
    auto [outgoing, outgoing_receiver] = base::make_channel<std::string>();
    auto shared = std::make_shared<ControlShared>(std::move(outgoing));
    auto io_thread = start_control_thread(std::move(*websocket), std::move(outgoing_receiver), shared, timing);
    return ControlClient(std::move(shared), std::move(io_thread));
}

}  // namespace zarvi::control
