#pragma once

// What the engine tests share: a transport that records what the engine
// sends and hands it scripted packets, a scripted pair of devices, and real
// Opus packets.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_build.hpp"
#include "zarvi/voice/engine.hpp"
#include "zarvi/voice/testing/fake_audio_host.hpp"
#include "zarvi/voice/voice_transport.hpp"

namespace zarvi::voice::testing {

// One datagram the engine handed over, its payload copied.
struct SentAudio {
    std::vector<std::uint8_t> payload;
    std::uint32_t timestamp = 0;
    std::uint16_t seq = 0;
    bool end = false;
    bool second_flag = false;
};

// Shared between a test and the transport it gave the engine; the engine
// thread and the test may use it at once.
class TransportLog {
public:
    std::vector<SentAudio> sent() const;
    std::size_t sent_count() const;
    void queue(ReceivedAudio packet);
    void set_rtt(std::chrono::microseconds rtt);
    // Every send from now on fails with this text.
    void fail_sends(std::string text);
    bool destroyed() const { return destroyed_.load(); }

private:
    friend class FakeTransport;
    mutable std::mutex mutex_;
    std::vector<SentAudio> sent_;
    std::deque<ReceivedAudio> incoming_;
    std::optional<std::chrono::microseconds> rtt_;
    std::optional<std::string> send_failure_;
    std::atomic<bool> destroyed_{false};
};

class FakeTransport final : public VoiceTransport {
public:
    explicit FakeTransport(std::shared_ptr<TransportLog> log) : log_(std::move(log)) {}
    ~FakeTransport() override { log_->destroyed_.store(true); }
    base::Result<void> send_packet(const OutgoingAudio& audio) override;
    void drain_received(std::vector<ReceivedAudio>& out) override;
    std::optional<std::chrono::microseconds> last_rtt() const override;

private:
    std::shared_ptr<TransportLog> log_;
};

inline constexpr std::size_t kCaptureDevice = 0;
inline constexpr std::size_t kPlaybackDevice = 1;

// A mono microphone "Mic" and a mono speaker "Speaker", both the defaults,
// then any further devices.
std::unique_ptr<FakeAudioHost> two_device_host(std::uint32_t capture_rate = 48000, std::uint32_t playback_rate = 48000,
                                               std::vector<FakeDevice> extra_devices = {});

// The last stream built on one of the host's devices.
FakeStream& stream_of(const FakeAudioHost& host, std::size_t device);

// The engine's state and handle built on scripted devices, without its thread.
struct EngineRig {
    std::unique_ptr<FakeAudioHost> host;
    std::shared_ptr<TransportLog> log;
    std::shared_ptr<VoiceFlags> flags;
    BuiltEngine engine;

    WorkerState& state() { return engine.state; }
    FakeStream& capture_stream() const { return stream_of(*host, kCaptureDevice); }
    FakeStream& playback_stream() const { return stream_of(*host, kPlaybackDevice); }
    // Hands mono samples to the capture callback.
    void deliver(const std::vector<float>& samples) const;
    // Lets the playback callback take this many samples.
    std::vector<float> play(std::size_t samples) const;
};

struct RigOptions {
    std::uint32_t capture_rate = 48000;
    std::uint32_t playback_rate = 48000;
    EngineConfig config;
    bool with_gate = false;
    std::vector<FakeDevice> extra_devices;
};

EngineRig build_rig(const RigOptions& options = {});

// Mono audio at 48 kHz.
std::vector<float> tone(std::size_t samples, float amplitude = 0.3f, float hz = 440.0f, std::size_t phase = 0);
std::vector<float> silence(std::size_t samples);
std::vector<float> concat(std::vector<float> first, const std::vector<float>& second);

// Real Opus packets of consecutive 20 ms frames of the audio, encoded as
// the engine encodes them.
std::vector<std::vector<std::uint8_t>> encode_frames(const std::vector<float>& audio);

ReceivedAudio received(std::uint32_t source, std::uint16_t seq, std::vector<std::uint8_t> payload, bool end = false);

// Polls until the condition holds or the time runs out.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace zarvi::voice::testing
