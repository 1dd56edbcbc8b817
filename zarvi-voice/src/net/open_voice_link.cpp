/*
 * Resolves the relay, connects a UDP socket to it and keys a sealed link from the session secret.
 * It runs the handshake under kHandshakeReadTimeout and then switches to the link's own read
 * timeout. Only after all of that succeed does it start two detached threads, one reading
 * datagrams into the audio channel and one sending pings. Both threads share the link with the
 * returned transport. Any earlier failure returns its error before a thread exists.
 */
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <string>

#include "handshake.hpp"
#include "link_threads.hpp"
#include "zarvi/base/thread.hpp"
#include "zarvi/voice/udp_transport.hpp"

namespace zarvi::voice {
namespace {

// The read timeout while the link runs, so a blocked receive returns at least every 200 ms.
constexpr auto kLinkReadTimeout = std::chrono::milliseconds(200);

// Splits "host:port" at the last colon; brackets around an IPv6 host go.
std::pair<std::string, std::string> split_host_port(std::string_view address) {
    // For "[::1]:5000" the last colon gives host "[::1]" and port "5000", and the brackets are
    // then stripped. An address without a colon is all host, with an empty port.
    const auto colon = address.rfind(':');
    std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
    const std::string_view port = colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {std::string(host), std::string(port)};
}

// The system's resolution of the address; the first IPv4 result, else the first.
base::Result<SocketAddress> resolve_relay(std::string_view relay_address) {
    const auto [host, port] = split_host_port(relay_address);
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &results);
    if (rc != 0) {
        // EAI_SYSTEM means the reason is in errno rather than in the resolver's own message.
        const std::string reason = rc == EAI_SYSTEM ? base::system_error_text(errno) : ::gai_strerror(rc);
        return std::unexpected(base::Error(reason).context("resolve " + std::string(relay_address)));
    }
    const addrinfo* picked = nullptr;
    // An IPv4 result ends the search at once. The first IPv6 result is kept only in case no IPv4
    // one follows.
    for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
        if (r->ai_family == AF_INET) {
            picked = r;
            break;
        }
        if (picked == nullptr && r->ai_family == AF_INET6) picked = r;
    }
    // The result list is freed on both the failing and the succeeding path.
    if (picked == nullptr) {
        ::freeaddrinfo(results);
        return base::fail(std::string(relay_address) + " has no address");
    }
    SocketAddress address;
    // Only ai_addrlen bytes are copied, and length records how many of them connect_to must pass
    // on.
    std::memcpy(&address.storage, picked->ai_addr, picked->ai_addrlen);
    address.length = picked->ai_addrlen;
    ::freeaddrinfo(results);
    return address;
}

}  // namespace

base::Result<std::unique_ptr<UdpTransport>> open_voice_link(std::string_view relay_address, std::uint32_t session_id,
                                                            const proto::SessionSecret& secret) {
    // The sender goes to the receive thread and the receiver to the transport.
    auto [audio_sender, audio_receiver] = base::make_channel<ReceivedAudio>();

    const auto relay = resolve_relay(relay_address);
    if (!relay) return std::unexpected(relay.error());
    auto socket = UdpSocket::connect_to(*relay);
    if (!socket) return std::unexpected(socket.error());
    if (auto set = socket->set_read_timeout(kHandshakeReadTimeout); !set) return std::unexpected(set.error());

    auto link = std::make_shared<VoiceLink>();
    link->socket = std::move(*socket);
    link->session_id = session_id;
    // The client seals with the client-to-server key and opens the relay's datagrams with the
    // server-to-client one.
    link->sealed = true;
    link->send_key = proto::derive_voice_key(secret, proto::KeyDirection::ClientToServer);
    link->receive_key = proto::derive_voice_key(secret, proto::KeyDirection::ServerToClient);

    // The handshake runs on this thread before either worker exists, so nothing else reads the
    // socket yet.
    if (auto shaken = run_handshake(*link, *relay); !shaken) return std::unexpected(shaken.error());
    if (auto set = link->socket.set_read_timeout(kLinkReadTimeout); !set) return std::unexpected(set.error());

    // Each detached thread holds its own share of the link, so the link outlives the transport
    // until both threads return.
    base::spawn_thread("voice-udp-rx", [audio = std::move(audio_sender), link]() mutable {
        voice_receive_loop(std::move(audio), std::move(link));
    }).detach();
    base::spawn_thread("voice-udp-ping", [link] { keepalive_loop(link); }).detach();
    return std::make_unique<UdpTransport>(std::move(audio_receiver), std::move(link));
}

}  // namespace zarvi::voice
