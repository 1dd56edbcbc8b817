// The device check and switch on a worker in voice, with a scripted device
// layer and an engine stand-in whose command channel the test reads: faults
// that real devices cannot be made to show on demand.
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/session_worker.hpp"
#include "support/null_app.hpp"
#include "zarvi/devserver/testing/test_server.hpp"
#include "zarvi/voice/testing/fake_audio_host.hpp"

namespace zarvi::app {
namespace {

using namespace std::chrono_literals;
using voice::StreamDirection;
using voice::testing::fake_device;
using voice::testing::FakeAudioHost;

// These are indices into the list that devices() returns, in the same order. The fake host's
// defaults and its recorded builds refer to devices by these values.
enum Device : std::size_t { kMicA, kMicB, kBrokenMic, kSpeakers, kHeadphones };

std::vector<voice::testing::FakeDevice> devices() {
    auto broken = fake_device("Broken Mic", StreamDirection::Input);
    broken.config.reset();  // every attempt fails to query it
    // Only Mic B runs at 44100; the switch test expects that rate and the buffer size derived from
    // it.
    return {fake_device("Mic A", StreamDirection::Input), fake_device("Mic B", StreamDirection::Input, 44100), broken,
            fake_device("Speakers", StreamDirection::Output), fake_device("Headphones", StreamDirection::Output)};
}

// Each engine flag gets its own new object, so a replaced stream's flag can be told apart from the
// old one by pointer.
voice::SharedFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// A worker in voice in room 1 with "Mic A" and "Speakers" open, the engine
// replaced by a handle whose commands the test receives.
class DeviceCheck : public ::testing::Test {
protected:
    // Mic A and Speakers are made the defaults, so a worker with no saved choice wants exactly the
    // streams the handle below reports as open.
    void SetUp() override {
        host.set_default(StreamDirection::Input, kMicA);
        host.set_default(StreamDirection::Output, kSpeakers);
        // A real connection to the test server is used, because the voice session below needs a
        // joined voice channel.
        auto connected = connect_attempt(server.address());
        ASSERT_TRUE(connected) << connected.error().to_string();
        worker.connection = std::move(connected->connection);
        worker.audio_host = &host;
        auto channel = worker.connection->client.join_topic("voice:1", {{"name", "Ann"}});
        ASSERT_TRUE(channel) << channel.error().to_string();

        // The test keeps the receiver, so taken() can read what the worker sent toward the engine.
        auto [sender, receiver] = base::make_channel<voice::EngineCommand>();
        engine_commands.emplace(std::move(receiver));
        // The handle is filled in by hand and carries only a command sender, with Mic A and
        // Speakers at 48000 Hz and a 10 ms device buffer.
        voice::EngineHandle engine;
        engine.commands = std::move(sender);
        engine.input_name = "Mic A";
        engine.capture_rate = 48000;
        engine.output_name = "Speakers";
        engine.playback_rate = 48000;
        engine.stop_flag = new_flag();
        engine.capture_failed = new_flag();
        engine.playback_failed = new_flag();
        engine.stats = std::make_shared<voice::EngineStats>();
        engine.device_buffer_ms = 10;
        // The last two arguments appear in the snapshot as room_id 1 and session_id 7.
        worker.voice.emplace(std::move(engine), std::move(*channel), std::make_shared<voice::VoiceFlags>(), 1, 7);
    }

    voice::EngineHandle& engine() { return worker.voice->engine; }

    // The commands the engine would have taken so far.
    std::vector<voice::EngineCommand> taken() {
        std::vector<voice::EngineCommand> commands;
        while (auto command = engine_commands->try_recv()) commands.push_back(std::move(*command));
        return commands;
    }

    // The expected time lies between the interval added to the moment before the call and the
    // interval added to now, which allows for how long the call took.
    void expect_next_check_in(std::chrono::seconds interval, Clock::time_point before) {
        EXPECT_GE(worker.next_device_check, before + interval);
        EXPECT_LE(worker.next_device_check, Clock::now() + interval);
    }

    devserver::testing::TestServer server;
    FakeAudioHost host{devices()};
    std::optional<base::Receiver<voice::EngineCommand>> engine_commands;
    NullApp app;
    SessionWorker worker{.on_state = StateCallback(app, std::make_shared<SnapshotStore>(), 0)};
};

TEST_F(DeviceCheck, HealthyStreamsOnTheWantedDevicesAreLeftAlone) {
    // Each case still wants Mic A and Speakers: no choice, exact names, case-insensitive parts of
    // names, and names that match no device.
    const std::optional<std::string> cases[][2] = {
        {std::nullopt, std::nullopt},
        {"Mic A", "Speakers"},
        {"mic a", "SPEAK"},
        {"no such mic", "no such output"},  // a saved choice that has gone falls back to the default
    };
    for (const auto& [input, output] : cases) {
        worker.devices = {input, output};
        // The problem is set before each call so that a healthy check is shown to clear it.
        worker.device_problem = "an earlier problem";
        const auto before = Clock::now();
        EXPECT_TRUE(apply_audio_devices(worker)) << input.value_or("default");
        EXPECT_FALSE(worker.device_problem);
        // A healthy check schedules the next one 2 s later.
        expect_next_check_in(2s, before);
    }
    // Across all four cases, no stream was built and nothing was sent to the engine.
    EXPECT_TRUE(host.builds().empty());
    EXPECT_TRUE(taken().empty());
}

TEST_F(DeviceCheck, AnotherMicrophoneIsOpenedAndHandedToTheEngine) {
    const voice::SharedFlag old_flag = engine().capture_failed;
    worker.devices.input = "mic b";
    ASSERT_TRUE(apply_audio_devices(worker));
    ASSERT_EQ(host.builds().size(), 1u);
    // The saved choice "mic b" resolved to kMicB.
    EXPECT_EQ(host.builds()[0]->device, kMicB);
    EXPECT_FALSE(host.builds()[0]->dropped);
    auto commands = taken();
    ASSERT_EQ(commands.size(), 1u);
    auto* replace = std::get_if<voice::ReplaceCapture>(&commands[0]);
    ASSERT_TRUE(replace);
    EXPECT_EQ(replace->stream.device_name, "Mic B");
    EXPECT_EQ(engine().input_name, "Mic B");
    EXPECT_EQ(engine().capture_rate, 44100u);
    // 441 frames is 10 ms at 44100 Hz, from the device_buffer_ms of 10 set in SetUp.
    EXPECT_EQ(engine().capture_buffer_frames, 441u);
    // The engine now holds the new stream's failure flag, which is a different object from the one
    // it had before.
    EXPECT_EQ(engine().capture_failed, replace->stream.stream_failed);
    EXPECT_NE(engine().capture_failed, old_flag);
    EXPECT_EQ(build_snapshot(worker).voice->input_device, "Mic B");

    // The same choice again finds the new stream healthy.
    EXPECT_TRUE(apply_audio_devices(worker));
    // The count stays at one, so no second stream was opened.
    EXPECT_EQ(host.builds().size(), 1u);
}

TEST_F(DeviceCheck, FailedStreamsAreReopenedOnTheSameDevice) {
    // Marking both streams as failed forces a reopen even though the wanted devices have not
    // changed.
    engine().capture_failed->store(true);
    engine().playback_failed->store(true);
    ASSERT_TRUE(apply_audio_devices(worker));
    ASSERT_EQ(host.builds().size(), 2u);
    EXPECT_EQ(host.builds()[0]->device, kMicA);
    EXPECT_EQ(host.builds()[1]->device, kSpeakers);
    const auto commands = taken();
    ASSERT_EQ(commands.size(), 2u);
    // Capture is replaced before playback.
    EXPECT_TRUE(std::holds_alternative<voice::ReplaceCapture>(commands[0]));
    EXPECT_TRUE(std::holds_alternative<voice::ReplacePlayback>(commands[1]));
    // The new streams bring fresh flags, and these start false.
    EXPECT_FALSE(engine().capture_failed->load());
    EXPECT_FALSE(engine().playback_failed->load());
}

TEST_F(DeviceCheck, AMicrophoneThatCannotBeOpenedIsTheProblemAndTheOutputWaits) {
    worker.devices = {"Broken Mic", "Headphones"};
    const auto before = Clock::now();
    const auto checked = apply_audio_devices(worker);
    // Broken Mic has no config, so each of the three attempts to open it fails.
    ASSERT_FALSE(checked);
    const std::string text = checked.error().to_string();
    EXPECT_TRUE(
        text.starts_with("couldn't switch the microphone to Broken Mic: could not open input device Broken Mic "
                         "after 3 attempts."))
        << text;
    EXPECT_EQ(worker.device_problem, text);
    // After a problem, the next check waits 10 s instead of 2 s.
    expect_next_check_in(10s, before);
    // The failure on the input ends the check before the output is handled, so Headphones is never
    // built and both engine names stay as they were.
    EXPECT_TRUE(host.builds().empty());  // the output was not looked at
    EXPECT_EQ(engine().input_name, "Mic A");
    EXPECT_EQ(engine().output_name, "Speakers");
    // The snapshot shows the problem text with a full stop added.
    EXPECT_EQ(build_snapshot(worker).error, text + ".");

    // An error of the session's own comes first; out of voice nothing shows.
    worker.error = "The server ended the voice session.";
    EXPECT_EQ(build_snapshot(worker).error, worker.error);
    worker.error.reset();
    // Out of voice, the snapshot shows no device problem, and the next check succeeds and clears
    // the stored problem.
    drop_voice_session(worker);
    EXPECT_EQ(build_snapshot(worker).error, std::nullopt);
    EXPECT_TRUE(apply_audio_devices(worker));
    EXPECT_FALSE(worker.device_problem);
}

TEST_F(DeviceCheck, ADeviceThatCannotBeResolvedIsTheProblem) {
    // A host with no devices has no default input, so the input step fails first.
    FakeAudioHost no_devices;
    worker.audio_host = &no_devices;
    const auto input = apply_audio_devices(worker);
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error().to_string(), "no default input device");
    EXPECT_EQ(worker.device_problem, "no default input device");

    worker.audio_host = &host;
    // Unlike a saved choice that no longer matches, an environment name that matches nothing does
    // not fall back to the default.
    setenv("ZARVI_OUTPUT", "gone", 1);
    const auto output = apply_audio_devices(worker);
    unsetenv("ZARVI_OUTPUT");
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().to_string(), "no output device matching gone");
}

TEST_F(DeviceCheck, AnOutputThatCannotBeOpenedIsTheProblem) {
    auto broken = devices();
    // Only Speakers is broken, so the input step passes and opening the output fails.
    broken[kSpeakers].config.reset();
    FakeAudioHost broken_output(broken);
    broken_output.set_default(StreamDirection::Input, kMicA);
    broken_output.set_default(StreamDirection::Output, kSpeakers);
    worker.audio_host = &broken_output;
    // Marking playback as failed makes the check try to reopen the unchanged Speakers.
    engine().playback_failed->store(true);
    const auto checked = apply_audio_devices(worker);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().to_string().starts_with(
        "couldn't switch the output to Speakers: could not open output device Speakers after 3 attempts."))
        << checked.error().to_string();
    // No command reaches the engine when the new output never opened.
    EXPECT_TRUE(taken().empty());
}

TEST_F(DeviceCheck, AStoppedEngineTakesNoNewStream) {
    // With the receiver gone, handing the new stream to the engine fails.
    engine_commands.reset();
    worker.devices.input = "Mic B";
    const auto checked = apply_audio_devices(worker);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(), "couldn't switch the microphone to Mic B: the voice worker has stopped");
    ASSERT_EQ(host.builds().size(), 1u);
    // The Mic B stream was built and then dropped when the engine could not take it, and the
    // engine keeps Mic A.
    EXPECT_TRUE(host.builds()[0]->dropped);
    EXPECT_EQ(engine().input_name, "Mic A");
}

TEST_F(DeviceCheck, SpeakingRoundTripAndDevicesShowInTheSnapshot) {
    struct Case {
        std::uint64_t rtt_us;
        std::optional<std::uint32_t> rtt_ms;
    } cases[] = {{0, std::nullopt}, {1, 1}, {1000, 1}, {1001, 2}, {1500, 2}, {4294967295000ull, 4294967295u}};
    for (const auto& c : cases) {
        engine().stats->rtt_us.store(c.rtt_us);
        EXPECT_EQ(build_snapshot(worker).voice->rtt_ms, c.rtt_ms) << c.rtt_us;
    }
    // The speaking value is read from the shared voice flags.
    worker.voice->flags->speaking.store(true);
    const auto voice = build_snapshot(worker).voice;
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->room_id, 1u);
    EXPECT_EQ(voice->session_id, 7u);
    EXPECT_TRUE(voice->speaking);
    EXPECT_EQ(voice->input_device, "Mic A");
    EXPECT_EQ(voice->output_device, "Speakers");
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // Any earlier value is overwritten, and the destructor unsets the variable rather than
    // restoring that value.
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; here every name is a string
    // literal.
    const char* name_;
};

TEST(ResolveAudioDevice, PrefersTheEnvironmentThenTheSavedChoiceThenTheDefault) {
    FakeAudioHost host(devices());
    host.set_default(StreamDirection::Input, kMicA);
    struct Case {
        const char* env;  // ZARVI_INPUT; nullptr: unset
        std::optional<std::string> saved;
        const char* result;  // or the error
    } cases[] = {
        {nullptr, std::nullopt, "Mic A"},
        {nullptr, "mic b", "Mic B"},
        {nullptr, "gone", "Mic A"},
        {"Mic B", "Mic A", "Mic B"},
        {"gone", "Mic A", "no input device matching gone"},
        {"Speakers", std::nullopt, "no input device matching Speakers"},
        {"", std::nullopt, "Mic A"},     // set but empty: the first device, as any name contains it
        {"\xff\xfe", "Mic B", "Mic B"},  // not valid Unicode: as if unset
    };
    for (const auto& c : cases) {
        std::optional<ScopedEnv> env;
        if (c.env) env.emplace("ZARVI_INPUT", c.env);
        const auto found = resolve_audio_device(host, StreamDirection::Input, c.saved);
        // Errors are compared by their text, so a single expected column covers both outcomes.
        EXPECT_EQ(found ? *found : found.error().to_string(), c.result) << (c.env ? c.env : "(unset)");
    }
    {
        ScopedEnv env("ZARVI_OUTPUT", "Head");
        // ZARVI_OUTPUT affects only the output lookup, and the input still resolves to its
        // default.
        EXPECT_EQ(resolve_audio_device(host, StreamDirection::Output, std::nullopt).value(), "Headphones");
        EXPECT_EQ(resolve_audio_device(host, StreamDirection::Input, std::nullopt).value(), "Mic A");
    }
    FakeAudioHost no_default(devices());
    // With no default set, a saved choice that matches nothing has no device to fall back to.
    EXPECT_EQ(resolve_audio_device(no_default, StreamDirection::Input, "gone").error().to_string(),
              "no default input device");
    // A listing that fails is no sign that the saved device is gone: the
    // default is not taken in its place, however the next listing goes.
    for (const std::optional<std::string>& saved :
         {std::optional<std::string>("mic b"), std::optional<std::string>()}) {
        // Only the next listing fails, so each iteration arms the failure again.
        host.fail_next_listings(1, "could not list the audio devices: the sound server is not answering");
        const auto found = resolve_audio_device(host, StreamDirection::Input, saved);
        EXPECT_EQ(found ? *found : found.error().to_string(),
                  "could not list the audio devices: the sound server is not answering")
            << saved.value_or("(none)");
    }
}

}  // namespace
}  // namespace zarvi::app
