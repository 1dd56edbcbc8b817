/*
 * Plays the far end of an echo call in real time. Each 20 ms slot, talk encodes one mono 48 kHz
 * frame of the looped audio with Opus and sends it through the UDP test peer. It then samples the
 * probe and spends the rest of the slot decoding relayed audio and summing its energy. Slot
 * deadlines step by 20 ms from one start instant, so a slow send or receive does not push later
 * slots back. The codec state and buffers are made once and reused, and position_ and seq_ carry
 * over from one call of talk to the next.
 */
#include "far_talker.hpp"

#include <thread>

#include "zarvi/proto/packet.hpp"

namespace zarvi::bench {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr std::size_t kFrame = 960;  // 20 ms
constexpr std::size_t kMaxPacket = 1500;
constexpr auto kSlot = 20ms;
constexpr auto kReceivePoll = 1ms;

}  // namespace

FarTalker::FarTalker(devserver::testing::UdpTestPeer& peer)
    : peer_(peer), frame_(kFrame), pcm_(kFrame), packet_(kMaxPacket) {
    int error = 0;
    encoder_ = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
    decoder_ = opus_decoder_create(kRate, 1, &error);
}

FarTalker::~FarTalker() {
    if (encoder_) opus_encoder_destroy(encoder_);
    if (decoder_) opus_decoder_destroy(decoder_);
}

std::vector<Slot> FarTalker::talk(std::span<const float> audio, std::size_t slots,
                                  const std::function<double()>& probe) {
    std::vector<Slot> lived;
    lived.reserve(slots);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t slot = 0; slot < slots; ++slot) {
        if (!audio.empty()) send_frame(audio);
        next += kSlot;
        const double probed = probe();
        // Dividing by kFrame turns the summed energy into a mean square over 20 ms of audio; for
        // example, one heard frame of 960 samples at 0.5 gives 240 / 960 = 0.25.
        lived.push_back({.heard_mean_square = hear_until(next) / double(kFrame), .probe = probed});
    }
    return lived;
}

void FarTalker::send_frame(std::span<const float> audio) {
    // The modulo loops the audio: with 1000 samples and position_ at 960, frame sample 40 reads
    // audio[0]. talk only calls this with non-empty audio.
    for (std::size_t i = 0; i < kFrame; ++i) frame_[i] = audio[(position_ + i) % audio.size()];
    position_ += kFrame;
    const int size = opus_encode_float(encoder_, frame_.data(), int(kFrame), packet_.data(), int(packet_.size()));
    // A failed encode sends nothing and leaves seq_ as it was, though position_ has already moved
    // on.
    if (size <= 0) return;
    peer_.send(proto::AudioBody{.seq = seq_++,
                                .timestamp = std::uint32_t(position_),
                                .payload = std::span<const std::uint8_t>(packet_.data(), std::size_t(size))});
}

// The energy of what the member sent, decoded, until the instant.
double FarTalker::hear_until(std::chrono::steady_clock::time_point until) {
    double energy = 0;
    while (std::chrono::steady_clock::now() < until) {
        const auto packet = peer_.receive(kReceivePoll);
        // Each receive waits at most 1 ms, so the loop checks the deadline often; other packet
        // kinds and empty payloads add nothing.
        if (!packet || packet->kind != proto::PacketKind::RelayedAudio || packet->payload.empty()) continue;
        const int got = opus_decode_float(decoder_, packet->payload.data(), opus_int32(packet->payload.size()),
                                          pcm_.data(), int(kFrame), 0);
        // A negative decode result runs no iterations, so a bad packet adds no energy.
        for (int i = 0; i < got; ++i) energy += double(pcm_[std::size_t(i)]) * pcm_[std::size_t(i)];
    }
    return energy;
}

}  // namespace zarvi::bench
