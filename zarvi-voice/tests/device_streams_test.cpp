/*
 * Tests the opening of capture and playback streams against a fake audio host, which records every
 * stream build it is asked for with its config and format and whether it was built, started and
 * dropped. The local open helper sends either direction through open_capture_stream or
 * open_playback_stream and flattens the returned handle into Opened, so one set of checks covers
 * both. Cases cover the fixed buffer size asked for, the fallback to the default size, retries and
 * their stderr lines, how formats are mapped, lookup failures returned at once, and which stream
 * errors set the shared failure flag.
 */
#include "zarvi/voice/device_streams.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "zarvi/voice/testing/fake_audio_host.hpp"
#include "zarvi/voice/testing/stream_rig.hpp"

namespace zarvi::voice {
namespace {

using testing::FakeAudioHost;
using testing::FakeDevice;
using testing::new_counter;

// Buffer duration asked for unless a case passes its own; with the fake's default config it gives
// the 480-frame fixed size that every recovery case expects first.
constexpr std::uint32_t kBufferMs = 10;
// Tail of the outermost error context once every attempt has failed; the failing-device test puts
// it after "could not open <direction> device <name>".
constexpr char kFinalAdvice[] =
    " after 3 attempts. If another app is using it, close that app. For USB and webcam mics, setting the device to "
    "48 kHz in Audio MIDI Setup avoids rate switching.";

// What either direction's handle tells, with the handle kept alive.
struct Opened {
    std::string device_name;
    std::optional<std::uint32_t> buffer_frames;
    std::uint32_t sample_rate = 0;
    std::size_t ring_capacity = 0;
    // The flag the stream's error callback sets; it is copied out so the test can read it while
    // the handle lives elsewhere.
    SharedFlag stream_failed;
    // Type-erased owner of the moved handle: while it lives the stream stays open, and resetting
    // it drops the stream.
    std::shared_ptr<void> handle;
};

// Every field is read before the handle is moved into the shared_ptr, so nothing is taken from a
// moved-from handle.
template <class Handle>
Opened facts(Handle handle) {
    Opened opened{.device_name = handle.device_name,
                  .buffer_frames = handle.buffer_frames,
                  .sample_rate = handle.sample_rate,
                  .ring_capacity = handle.ring_end.capacity(),
                  .stream_failed = handle.stream_failed};
    opened.handle = std::make_shared<Handle>(std::move(handle));
    return opened;
}

// Each call gets a fresh counter from new_counter(); an error from either opener is passed back
// unchanged through std::unexpected.
base::Result<Opened> open(StreamDirection direction, FakeAudioHost& host, const std::optional<std::string>& wanted,
                          std::uint32_t buffer_ms = kBufferMs) {
    if (direction == StreamDirection::Input) {
        auto handle = open_capture_stream(host, wanted, buffer_ms, new_counter());
        if (!handle) return std::unexpected(std::move(handle.error()));
        return facts(std::move(*handle));
    }
    auto handle = open_playback_stream(host, wanted, buffer_ms, new_counter());
    if (!handle) return std::unexpected(std::move(handle.error()));
    return facts(std::move(*handle));
}

// Only name and direction are set; every other field keeps FakeDevice's defaults, which the cases
// then adjust.
FakeDevice named(std::string name, StreamDirection flow) {
    return FakeDevice{.name = std::move(name), .data_flow = flow};
}

// An empty expected_frames means no fixed size is asked for and the backend's default buffer is
// used.
struct BufferCase {
    const char* what;
    std::uint32_t rate;
    std::optional<BufferSizeRange> range;
    std::uint32_t buffer_ms;
    std::optional<std::uint32_t> expected_frames;
};

// Frames are rate × ms / 1000, clamped to the reported range: 48000 × 10 / 1000 = 480, 44100 gives
// 441, a range of [960, 4096] raises 480 to 960 and [96, 256] lowers it to 256. With no range
// reported, or 0 ms, no fixed size is asked for.
TEST(DeviceStreams, AsksForTheConfiguredDurationWithinTheReportedRange) {
    const std::vector<BufferCase> cases = {
        {"48 kHz, 10 ms", 48000, BufferSizeRange{96, 4096}, 10, 480},
        {"44.1 kHz, 10 ms", 44100, BufferSizeRange{96, 4096}, 10, 441},
        {"raised to the minimum", 48000, BufferSizeRange{960, 4096}, 10, 960},
        {"lowered to the maximum", 48000, BufferSizeRange{96, 256}, 10, 256},
        {"no range reported: default size", 48000, std::nullopt, 10, std::nullopt},
        {"0 ms: default size", 48000, BufferSizeRange{96, 4096}, 0, std::nullopt},
    };
    for (const auto direction : {StreamDirection::Input, StreamDirection::Output}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(direction_word(direction)) + ": " + c.what);
            FakeDevice device = named("Device", direction);
            device.config = DeviceConfig{
                .sample_rate = c.rate, .channels = 2, .sample_format = SampleFormat::I16, .buffer_size = c.range};
            FakeAudioHost host({device});

            // The lowercase "device" finds "Device", so matching here ignores case.
            auto opened = open(direction, host, "device", c.buffer_ms);
            ASSERT_TRUE(opened) << opened.error().to_string();
            ASSERT_EQ(host.builds().size(), 1u);
            const auto& build = *host.builds()[0];
            EXPECT_EQ(build.direction, direction);
            EXPECT_EQ(build.config.fixed_frames, c.expected_frames);
            EXPECT_EQ(build.config.sample_rate, c.rate);
            EXPECT_EQ(build.config.channels, 2);
            EXPECT_EQ(build.format, SampleFormat::I16);
            EXPECT_TRUE(build.started);

            EXPECT_EQ(opened->device_name, "Device");
            EXPECT_EQ(opened->buffer_frames, c.expected_frames);
            EXPECT_EQ(opened->sample_rate, c.rate);
            EXPECT_EQ(opened->ring_capacity, c.rate);  // one second of mono samples
            EXPECT_FALSE(opened->stream_failed->load());

            // The last owner of the handle goes away here, so the fake must see the stream
            // dropped.
            opened->handle.reset();
            EXPECT_TRUE(build.dropped);
        }
    }
}

// script alters the device before the host copies it; printed is the exact stderr expected and
// builds the total number of builds recorded.
struct RecoveryCase {
    const char* what;
    std::function<void(FakeDevice&)> script;
    const char* printed;
    std::optional<std::uint32_t> buffer_frames;
    std::size_t builds;
};

// A refused fixed size or a single refused build is answered within the same attempt by a
// default-size build, so nothing is printed and two builds are recorded. Two refused builds use up
// one attempt, which prints a retry line; the next attempt asks for 480 frames again and succeeds
// on the third build. A refused start also costs an attempt, so the second build again asks for
// 480.
TEST(DeviceStreams, RecoversWithinTheAttempts) {
    const std::vector<RecoveryCase> cases = {
        {"fixed size refused: default size, same attempt", [](FakeDevice& d) { d.refuses_fixed_size = true; }, "",
         std::nullopt, 2},
        {"one build refused: default size, same attempt", [](FakeDevice& d) { d.build_failures = 1; }, "", std::nullopt,
         2},
        {"both builds refused: second attempt", [](FakeDevice& d) { d.build_failures = 2; },
         "output device Speakers: the device refused the stream; retrying\n", 480, 3},
        {"start refused: second attempt", [](FakeDevice& d) { d.start_failures = 1; },
         "output device Speakers: start output stream: the device is in use; retrying\n", 480, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice device = named("Speakers", StreamDirection::Output);
        c.script(device);
        FakeAudioHost host({device});

        ::testing::internal::CaptureStderr();
        auto opened = open(StreamDirection::Output, host, "speakers");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);

        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_EQ(opened->buffer_frames, c.buffer_frames);
        ASSERT_EQ(host.builds().size(), c.builds);
        EXPECT_EQ(host.builds()[0]->config.fixed_frames, 480u);
        EXPECT_EQ(host.builds().back()->config.fixed_frames, c.buffer_frames);
        EXPECT_TRUE(host.builds().back()->started);
        // Every build but the last was either never built or dropped, so no earlier stream is left
        // open.
        for (std::size_t i = 0; i + 1 < host.builds().size(); ++i) {
            EXPECT_TRUE(!host.builds()[i]->built || host.builds()[i]->dropped);
        }
    }
}

// When granted is empty the backend keeps the size asked for; 512 is reported in place of 480. A
// grant of 0 ends in a second, default-size build and no buffer_frames at all.
TEST(DeviceStreams, BufferFramesAreWhatTheBackendGranted) {
    struct GrantCase {
        const char* what;
        std::optional<std::uint32_t> granted;
        std::optional<std::uint32_t> buffer_frames;
        std::vector<std::optional<std::uint32_t>> builds;  // the fixed size each build asked for
    };
    const std::vector<GrantCase> cases = {
        {"the size asked for", std::nullopt, 480, {480}},
        {"another size", 512, 512, {480}},
        {"no fixed size: the default-size fallback", 0, std::nullopt, {480, std::nullopt}},
    };
    for (const auto direction : {StreamDirection::Input, StreamDirection::Output}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(direction_word(direction)) + ": " + c.what);
            FakeDevice device = named("Device", direction);
            device.granted_frames = c.granted;
            FakeAudioHost host({device});
            auto opened = open(direction, host, "device");
            ASSERT_TRUE(opened) << opened.error().to_string();
            EXPECT_EQ(opened->buffer_frames, c.buffer_frames);
            ASSERT_EQ(host.builds().size(), c.builds.size());
            for (std::size_t i = 0; i < c.builds.size(); ++i) {
                EXPECT_EQ(host.builds()[i]->config.fixed_frames, c.builds[i]);
            }
            // The refused stream is gone before its replacement starts.
            if (c.builds.size() == 2) {
                EXPECT_TRUE(host.builds()[0]->dropped);
            }
            EXPECT_TRUE(host.builds().back()->started);
        }
    }
}

// I16, U16, I32 and F32 are built as reported; I24, U8, I8 and F64 are all built as F32.
TEST(DeviceStreams, FormatsTheCallbacksDoNotTakeAreOpenedAsFloat) {
    struct FormatCase {
        SampleFormat device;
        SampleFormat built;
    };
    const std::vector<FormatCase> cases = {
        {SampleFormat::F32, SampleFormat::F32}, {SampleFormat::I32, SampleFormat::I32},
        {SampleFormat::I16, SampleFormat::I16}, {SampleFormat::U16, SampleFormat::U16},
        {SampleFormat::I24, SampleFormat::F32}, {SampleFormat::U8, SampleFormat::F32},
        {SampleFormat::I8, SampleFormat::F32},  {SampleFormat::F64, SampleFormat::F32},
    };
    for (const auto direction : {StreamDirection::Input, StreamDirection::Output}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(direction_word(direction)) + ": " + std::string(sample_format_name(c.device)));
            FakeDevice device = named("Device", direction);
            device.config->sample_format = c.device;
            FakeAudioHost host({device});
            auto opened = open(direction, host, "device");
            ASSERT_TRUE(opened) << opened.error().to_string();
            ASSERT_EQ(host.builds().size(), 1u);
            EXPECT_EQ(host.builds()[0]->format, c.built);
            EXPECT_TRUE(host.builds()[0]->started);
        }
    }
}

// A device that fails every attempt the same way.
struct FailingCase {
    const char* what;
    StreamDirection direction;
    std::function<void(FakeDevice&)> break_device;
    // The attempt's error chain, beneath the final context.
    std::vector<std::string> attempt_error;
};

// Lets gtest print a failing parameter as its direction and description.
void PrintTo(const FailingCase& c, std::ostream* out) { *out << direction_word(c.direction) << ", " << c.what; }

class FailingDevice : public ::testing::TestWithParam<FailingCase> {};

// Three failed attempts print two retry lines: the third failure goes into the returned error
// instead. The test also requires at least 600 ms to pass across the attempts. Six build failures
// are enough to exhaust all three attempts at two builds each.
TEST_P(FailingDevice, ThreeAttemptsTwoRetryLinesThenTheFinalContext) {
    const auto& c = GetParam();
    FakeDevice device = named("Mic", c.direction);
    c.break_device(device);
    FakeAudioHost host({device});
    const std::string word(direction_word(c.direction));

    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    auto opened = open(c.direction, host, "mic");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_FALSE(opened);
    // The chain lists the outermost context first, followed by the attempt's own error parts.
    std::vector<std::string> chain = {"could not open " + word + " device Mic" + kFinalAdvice};
    chain.insert(chain.end(), c.attempt_error.begin(), c.attempt_error.end());
    EXPECT_EQ(opened.error().chain(), chain);

    std::string attempt_text;
    // The parts are joined with ": ", for example "start input stream: " followed by kStartError,
    // the same text the retry line carries.
    for (const auto& part : c.attempt_error) attempt_text += (attempt_text.empty() ? "" : ": ") + part;
    const std::string line = word + " device Mic: " + attempt_text + "; retrying\n";
    EXPECT_EQ(err, line + line);
    EXPECT_GE(elapsed, std::chrono::milliseconds(600));
    for (const auto& build : host.builds()) EXPECT_TRUE(!build->built || build->dropped);
}

INSTANTIATE_TEST_SUITE_P(DeviceStreams, FailingDevice,
                         ::testing::Values(FailingCase{"in use",
                                                       StreamDirection::Input,
                                                       [](FakeDevice& d) { d.start_failures = 3; },
                                                       {"start input stream", std::string(testing::kStartError)}},
                                           FailingCase{"in use",
                                                       StreamDirection::Output,
                                                       [](FakeDevice& d) { d.start_failures = 3; },
                                                       {"start output stream", std::string(testing::kStartError)}},
                                           FailingCase{"configuration unreadable",
                                                       StreamDirection::Input,
                                                       [](FakeDevice& d) { d.config.reset(); },
                                                       {"query input config", std::string(testing::kConfigQueryError)}},
                                           FailingCase{"builds refused",
                                                       StreamDirection::Output,
                                                       [](FakeDevice& d) { d.build_failures = 6; },
                                                       {std::string(testing::kBuildError)}}),
                         [](const auto& info) {
                             // Parameter names may hold only letters, digits and underscores, so
                             // "in use" for output becomes "output_in_use"; the unsigned char cast
                             // keeps isalnum defined for negative chars.
                             std::string name =
                                 std::string(direction_word(info.param.direction)) + "_" + info.param.what;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// Three failures that stop before any build is tried: "speakers" matches only an output device, no
// default output is set, and the default input's name cannot be read. None of them prints a retry
// line.
TEST(DeviceStreams, LookupAndNameFailuresAreReturnedAtOnce) {
    FakeDevice broken = named("Mic", StreamDirection::Input);
    broken.name_error = "name unreadable";
    FakeAudioHost host({broken, named("Speakers", StreamDirection::Output)});
    // Makes the broken Mic at index 0 the default input; no default output is set.
    host.set_default(StreamDirection::Input, 0);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(open(StreamDirection::Input, host, "speakers").error().chain(),
              (std::vector<std::string>{"no input device matching speakers"}));
    EXPECT_EQ(open(StreamDirection::Output, host, std::nullopt).error().chain(),
              (std::vector<std::string>{"no default output device"}));
    EXPECT_EQ(open(StreamDirection::Input, host, std::nullopt).error().chain(),
              (std::vector<std::string>{"name unreadable"}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(host.builds().empty());
}

struct ErrorCase {
    StreamErrorKind kind;
    const char* message;
    bool marks_failed;
    const char* printed;
};

// DeviceNotAvailable and StreamInvalidated set the failure flag, Other does not; every kind is
// printed, and an empty message for StreamInvalidated prints fixed text instead.
TEST(DeviceStreams, OnlyDeviceLossMarksTheStreamFailedAndEveryErrorIsPrinted) {
    const std::vector<ErrorCase> cases = {
        {StreamErrorKind::DeviceNotAvailable, "the endpoint was unplugged", true, "the endpoint was unplugged"},
        {StreamErrorKind::StreamInvalidated, "", true, "the stream is no longer valid"},
        {StreamErrorKind::Other, "buffer overrun", false, "buffer overrun"},
    };
    for (const auto direction : {StreamDirection::Input, StreamDirection::Output}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(direction_word(direction)) + ": " + c.printed);
            FakeAudioHost host({named("Device", direction)});
            auto opened = open(direction, host, "device");
            ASSERT_TRUE(opened);

            ::testing::internal::CaptureStderr();
            // Raising on the newest stream runs the error callback given when the stream was
            // opened.
            host.last_stream().raise(c.kind, c.message);
            EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                      std::string(direction_word(direction)) + " stream error: " + c.printed + "\n");
            EXPECT_EQ(opened->stream_failed->load(), c.marks_failed);

            // A later minor error leaves a set flag set.
            ::testing::internal::CaptureStderr();
            // A minor error after a failure must not clear the flag, and a minor error alone must
            // not set it.
            host.last_stream().raise(StreamErrorKind::Other, "underrun");
            ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(opened->stream_failed->load(), c.marks_failed);
        }
    }
}

}  // namespace
}  // namespace zarvi::voice
