#pragma once

// One two-member call for the latency budget: the local voice server on
// loopback and two voice engines on a private PulseAudio server. What is
// said into "mouth" reaches member A's microphone; what member B plays goes
// to "ear". Both land, sample-aligned, in the two channels of one null sink,
// "probe" (mouth left, ear right), whose monitor is recorded.

#include <memory>
#include <string>
#include <vector>

#include "zarvi/base/error.hpp"
#include "zarvi/devserver/testing/phoenix_test_client.hpp"
#include "zarvi/devserver/testing/test_server.hpp"
#include "zarvi/voice/audio_layer.hpp"
#include "zarvi/voice/engine.hpp"

namespace zarvi::bench {

// Loads the rig's devices into the running server (PULSE_SERVER).
base::Result<void> load_probe_devices();

struct Member {
    devserver::testing::PhoenixTestClient control;
    voice::EngineHandle engine;
};

// A member in the voice of room 1, its engine on the named devices with
// the default processing and the voice gate, as a user's client runs it.
base::Result<Member> join_call(devserver::testing::TestServer& server, voice::AudioHost& host, const std::string& name,
                               const std::string& input, const std::string& output);

// Plays the samples into "mouth" while recording the probe; gives the
// recording as interleaved stereo (mouth, ear), `tail_ms` longer than the
// samples.
base::Result<std::vector<float>> speak_and_record(const std::vector<float>& samples, unsigned tail_ms);

// Talk spurts of synthetic speech with pauses between them, at 48 kHz.
base::Result<std::vector<float>> talk_spurts(unsigned pause_ms);

inline constexpr const char* kMicA = "lat-mic-a";
inline constexpr const char* kSpeakerA = "lat-speaker-a";
inline constexpr const char* kMicB = "lat-mic-b";
inline constexpr const char* kEar = "lat-ear";

}  // namespace zarvi::bench
