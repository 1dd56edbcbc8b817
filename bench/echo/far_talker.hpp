#pragma once

// The other member of an echo call: it talks through the relay in real
// time, 20 ms a packet, as another client would, and decodes what the
// member under test sends back, frame slot by frame slot.

#include <opus/opus.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "zarvi/devserver/testing/udp_test_peer.hpp"

namespace zarvi::bench {

// One 20 ms slot of the call as the far end lived it.
struct Slot {
    // The mean square of what arrived from the member under test.
    double heard_mean_square = 0;
    // A figure of the member under test sampled in that slot.
    double probe = 0;
};

class FarTalker {
public:
    // Hears every relayed speaker: the member under test is the only other.
    explicit FarTalker(devserver::testing::UdpTestPeer& peer);
    FarTalker(const FarTalker&) = delete;
    FarTalker& operator=(const FarTalker&) = delete;
    ~FarTalker();

    // Talks `slots` frames of `audio` (looped), or keeps quiet when it is
    // empty; `probe` is sampled once a slot.
    std::vector<Slot> talk(std::span<const float> audio, std::size_t slots, const std::function<double()>& probe);

private:
    void send_frame(std::span<const float> audio);
    double hear_until(std::chrono::steady_clock::time_point until);

    devserver::testing::UdpTestPeer& peer_;
    OpusEncoder* encoder_ = nullptr;
    OpusDecoder* decoder_ = nullptr;
    std::vector<float> frame_;
    std::vector<float> pcm_;
    std::vector<std::uint8_t> packet_;
    std::size_t position_ = 0;
    std::uint16_t seq_ = 0;
};

}  // namespace zarvi::bench
