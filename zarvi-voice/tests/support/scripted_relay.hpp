#pragma once

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zarvi/proto/keys.hpp"
#include "zarvi/proto/packet.hpp"
#include "zarvi/voice/udp_socket.hpp"

namespace zarvi::voice::testing {

// A relay played by the test: a UDP socket on loopback that opens what the
// client sends with the client-to-server key and lets the test answer,
// sealing with the server-to-client key.
class ScriptedRelay {
public:
    struct Datagram {
        proto::VoicePacket packet;  // payload views are not kept
        std::vector<std::uint8_t> bytes;
    };
    // Called on the relay's thread for every datagram that opens.
    using Handler = std::function<void(ScriptedRelay&, const Datagram&)>;

    enum class Family { Ipv4, Ipv6 };
    enum class Record { Everything, Nothing };  // benchmarks keep nothing

    ScriptedRelay(const proto::SessionSecret& secret, Handler handler, Family family = Family::Ipv4,
                  Record record = Record::Everything);
    ~ScriptedRelay();

    std::string address() const;  // "127.0.0.1:port" or "[::1]:port"
    std::uint16_t port() const { return port_; }

    // Seals a packet for the client with the relay's own counter (or a given one).
    std::vector<std::uint8_t> seal(std::uint32_t session_id, const proto::PacketBody& body,
                                   std::optional<std::uint64_t> counter = std::nullopt);
    void send(const std::vector<std::uint8_t>& datagram);

    std::vector<Datagram> received() const;
    std::size_t count(proto::PacketKind kind) const;

private:
    void run();

    proto::VoiceKey client_key_;
    proto::VoiceKey relay_key_;
    Handler handler_;
    bool ipv6_;
    Record record_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> counter_{0};
    mutable std::mutex mutex_;
    sockaddr_storage client_{};
    socklen_t client_length_ = 0;
    std::vector<Datagram> received_;
    std::thread thread_;
};

// A loopback port that nothing listens on: bound once, then closed. Its
// host answers every datagram with a refusal, which fails the next read at once.
SocketAddress closed_loopback_port();

}  // namespace zarvi::voice::testing
