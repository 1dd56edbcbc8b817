/*
 * Builds the shared fixtures for the engine tests: a transport whose state lives in a TransportLog
 * behind one mutex, a fake audio host with a mono microphone and speaker, and a rig that builds
 * the engine on them without starting its thread. FakeTransport reaches into the log it shares
 * with the test, so the engine can send and drain while the test reads, queues or injects
 * failures. The free helpers make 48 kHz mono audio, real Opus packets from 960-sample frames,
 * received packets stamped by sequence number, and a polling wait. Helpers that cannot go on stop
 * through base::fatal instead of returning errors.
 */
#include "engine/engine_support.hpp"

#include <cmath>
#include <numbers>
#include <span>
#include <thread>

#include "codec/opus_encoder.hpp"
#include "zarvi/base/fatal.hpp"

namespace zarvi::voice::testing {

// Returns a copy taken under the lock, so the caller can inspect it while the engine thread keeps
// appending.
std::vector<SentAudio> TransportLog::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::size_t TransportLog::sent_count() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
}

void TransportLog::queue(ReceivedAudio packet) {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(packet));
}

void TransportLog::set_rtt(std::chrono::microseconds rtt) {
    std::lock_guard lock(mutex_);
    rtt_ = rtt;
}

void TransportLog::fail_sends(std::string text) {
    std::lock_guard lock(mutex_);
    send_failure_ = std::move(text);
}

// The failure is checked before recording, so once fail_sends is set no later packet reaches
// sent_; the payload is copied into the log rather than referenced.
base::Result<void> FakeTransport::send_packet(const OutgoingAudio& audio) {
    std::lock_guard lock(log_->mutex_);
    if (log_->send_failure_) return base::fail(*log_->send_failure_);
    log_->sent_.push_back(SentAudio{
        .payload = {audio.payload.begin(), audio.payload.end()},
        .timestamp = audio.timestamp,
        .seq = audio.seq,
        .end = audio.end,
        .second_flag = audio.second_flag,
    });
    return {};
}

// Moves the queued packets out in arrival order and empties the queue, so each queued packet
// reaches the engine once.
void FakeTransport::drain_received(std::vector<ReceivedAudio>& out) {
    std::lock_guard lock(log_->mutex_);
    for (auto& packet : log_->incoming_) out.push_back(std::move(packet));
    log_->incoming_.clear();
}

std::optional<std::chrono::microseconds> FakeTransport::last_rtt() const {
    std::lock_guard lock(log_->mutex_);
    return log_->rtt_;
}

std::unique_ptr<FakeAudioHost> two_device_host(std::uint32_t capture_rate, std::uint32_t playback_rate,
                                               std::vector<FakeDevice> extra_devices) {
    FakeDevice mic = fake_device("Mic", StreamDirection::Input, capture_rate);
    FakeDevice speaker = fake_device("Speaker", StreamDirection::Output, playback_rate);
    mic.config->channels = 1;
    speaker.config->channels = 1;
    // The microphone goes first and the speaker second so that their indexes match kCaptureDevice
    // (0) and kPlaybackDevice (1); extra devices start at index 2.
    std::vector<FakeDevice> devices{mic, speaker};
    devices.insert(devices.end(), extra_devices.begin(), extra_devices.end());
    auto host = std::make_unique<FakeAudioHost>(std::move(devices));
    host->set_default(StreamDirection::Input, kCaptureDevice);
    host->set_default(StreamDirection::Output, kPlaybackDevice);
    return host;
}

FakeStream& stream_of(const FakeAudioHost& host, std::size_t device) {
    const auto& builds = host.builds();
    // Walks the builds from newest to oldest, so after a stream is rebuilt on a device the newest
    // one is returned; builds that did not succeed are skipped.
    for (auto it = builds.rbegin(); it != builds.rend(); ++it) {
        if ((*it)->built && (*it)->device == device) return **it;
    }
    // base::fatal ends the call here, since there is no stream to return a reference to.
    base::fatal("no stream was built on device " + std::to_string(device));
}

void EngineRig::deliver(const std::vector<float>& samples) const {
    capture_stream().deliver(std::span<const float>(samples));
}

std::vector<float> EngineRig::play(std::size_t samples) const {
    // Each sample starts at -2, outside the -1 to 1 range of audio, so a sample the callback
    // leaves unwritten shows up in the test.
    std::vector<float> out(samples, -2.0f);
    playback_stream().fill(std::span<float>(out));
    return out;
}

EngineRig build_rig(const RigOptions& options) {
    auto host = two_device_host(options.capture_rate, options.playback_rate, options.extra_devices);
    auto log = std::make_shared<TransportLog>();
    // The flags are made even without a gate, so tests can always set them; only with with_gate
    // does the engine get a gate that reads them.
    auto flags = std::make_shared<VoiceFlags>();
    std::optional<VoiceGate> gate;
    if (options.with_gate) gate.emplace(flags);
    // The transport holds the same log as the rig, so the test keeps reading it after the engine
    // takes ownership of the transport.
    auto built = build_engine(*host, options.config, std::make_unique<FakeTransport>(log), std::move(gate));
    if (!built) base::fatal("the engine could not be built: " + built.error().to_string());
    return EngineRig{std::move(host), std::move(log), std::move(flags), std::move(*built)};
}

std::vector<float> tone(std::size_t samples, float amplitude, float hz, std::size_t phase) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        // The rate is fixed at 48000, so hz is cycles per second of output; phase shifts the
        // sample index, letting a later call continue a tone without a jump.
        out[i] = amplitude * float(std::sin(2.0 * std::numbers::pi * hz * double(i + phase) / 48000.0));
    }
    return out;
}

std::vector<float> silence(std::size_t samples) { return std::vector<float>(samples, 0.0f); }

std::vector<float> concat(std::vector<float> first, const std::vector<float>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::vector<std::vector<std::uint8_t>> encode_frames(const std::vector<float>& audio) {
    auto encoder =
        OpusEncoderHandle::create(EncoderSettings{.bitrate = 64000, .inband_fec = true, .packet_loss_percent = 5});
    if (!encoder) base::fatal(encoder.error().to_string());
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::uint8_t> buffer(1500);
    // Each 960 samples, 20 ms at 48 kHz, become one packet; a trailing partial frame is dropped,
    // so 2000 samples give two packets.
    for (std::size_t at = 0; at + 960 <= audio.size(); at += 960) {
        auto bytes = encoder->encode(std::span<const float, 960>(audio.data() + at, 960), buffer);
        if (!bytes) base::fatal(bytes.error().to_string());
        // The 1500-byte buffer is reused, so only the bytes the encoder reports for this frame are
        // copied out.
        packets.emplace_back(buffer.begin(), buffer.begin() + std::ptrdiff_t(*bytes));
    }
    return packets;
}

ReceivedAudio received(std::uint32_t source, std::uint16_t seq, std::vector<std::uint8_t> payload, bool end) {
    // The timestamp advances 960 per sequence number, one 20 ms frame, so seq 3 gets 2880; arrival
    // is the time of the call.
    return ReceivedAudio{.payload = std::move(payload),
                         .arrival = std::chrono::steady_clock::now(),
                         .source = source,
                         .timestamp = std::uint32_t(seq) * 960,
                         .end = end,
                         .seq = seq};
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the deadline, so one that already holds passes even with a
    // zero limit; between checks the thread sleeps 1 ms.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zarvi::voice::testing
