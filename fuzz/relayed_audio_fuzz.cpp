// Audio relayed from other members of the room: a sequence of received
// packets, each filed into the speaker table as the receive step does and
// followed by a few frames of playout through the engine's per-speaker
// path, on a fake clock that moves 20 ms per frame. No packet may fault,
// every frame is finite, and the table never holds more speakers than
// there are sources.
//
// Each record: one byte (bits 0-1 the source, bit 2 the end flag, bits 3-5
// the frames played after it), the sequence number (2 bytes) and the
// timestamp (4 bytes), little-endian, then a 2-byte payload length and as
// much of the payload as the input still holds.
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "engine/playback_path.hpp"

namespace {

using namespace zarvi::voice;

constexpr std::uint32_t kSources[] = {0, 7, 0x01020304, 0xffffffff};
constexpr std::size_t kRecordHeader = 9;
constexpr auto kFrameTime = std::chrono::milliseconds(20);
constexpr std::uint16_t kJitterMinFrames = 1;
constexpr std::uint16_t kJitterMaxFrames = 4;

std::uint32_t little_endian(const std::uint8_t* bytes, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = count; i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SpeakerTable speakers = new_speaker_table();
    EngineStats stats;
    std::array<float, kFrameSamples> buffer{};
    // Far from the clock's epoch, as a running machine's steady clock is.
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(24));
    ReceivedAudio packet;
    std::size_t at = 0;
    while (size - at >= kRecordHeader) {
        const std::uint8_t flags = data[at];
        packet.source = kSources[flags & 3];
        packet.end = (flags & 4) != 0;
        packet.seq = std::uint16_t(little_endian(data + at + 1, 2));
        packet.timestamp = little_endian(data + at + 3, 4);
        const std::size_t length = std::min<std::size_t>(little_endian(data + at + 7, 2), size - at - kRecordHeader);
        packet.payload.assign(data + at + kRecordHeader, data + at + kRecordHeader + length);
        packet.arrival = now;
        at += kRecordHeader + length;

        file_packet(speakers, packet, now, kJitterMinFrames, kJitterMaxFrames);
        remove_silent_speakers(speakers, now);
        if (speakers.size() > std::size(kSources)) std::abort();
        for (unsigned frame = 0; frame < ((flags >> 3) & 7); ++frame) {
            for (auto& [source, speaker] : speakers) {
                if (speaker_frame(speaker, now, Frame(buffer))) {
                    for (const float sample : buffer) {
                        if (!std::isfinite(sample)) std::abort();
                    }
                }
                publish_counters(speaker, stats);
            }
            now += kFrameTime;
        }
    }
    return 0;
}
