// The device layer at the edges of a real desktop, on a private sound
// server: monitors listed among the inputs, devices that come and go while
// they are looked up and opened, and a server that stops answering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "devices/miniaudio/miniaudio_shim.h"
#include "pulse_host_test.hpp"
#include "pulse_support.hpp"
#include "zarvi/voice/device_list.hpp"
#include "zarvi/voice/device_lookup.hpp"
#include "zarvi/voice/device_streams.hpp"
#include "zarvi/voice/miniaudio_host.hpp"

namespace zarvi::voice {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kEdgeBufferMs = 10;
// A stopped server must not hold a call longer than this.
constexpr auto kStoppedServerLimit = 3s;
// Waits for a server that runs again; nothing is timed against it.
constexpr auto kServerBackLimit = 15s;
constexpr int kFlickerCount = 25;
// A server held up this long (a busy machine) is still waited for: under the
// limit that a call waits for an answer.
constexpr auto kLateAnswer = 800ms;

std::string remap_source_command(const std::string& name, const std::string& description) {
    return "pactl load-module module-remap-source source_name=" + name +
           " master=micfeed.monitor \"source_properties='device.description=\\\"" + description + "\\\"'\"";
}

bool monitor_named(const std::string& name) { return name.starts_with("Monitor of "); }

class PulseDeviceEdges : public pulse::HostTest {};

// A USB headset as the server shows it: the card's output and, listed before
// the card's microphone, that output's monitor.
TEST_F(PulseDeviceEdges, APartOfANameOpensTheMicrophoneNotTheMonitorListedBeforeIt) {
    ASSERT_TRUE(
        pulse::run("pactl load-module module-null-sink sink_name=usb_headset rate=48000 norewinds=1 "
                   "\"sink_properties='device.description=\\\"USB-Headset Analog Stereo\\\"'\""));
    ASSERT_TRUE(pulse::run(remap_source_command("usb_headset_mic", "USB-Headset Mic")));
    const auto sources = pulse::run("pactl list short sources");
    ASSERT_TRUE(sources);
    ASSERT_LT(sources->find("usb_headset.monitor"), sources->find("usb_headset_mic")) << *sources;

    EXPECT_EQ(find_device_name(*host_, StreamDirection::Input, "headset").value(), "USB-Headset Mic");
    auto capture = open_capture_stream(*host_, "headset", kEdgeBufferMs, counter_);
    ASSERT_TRUE(capture) << capture.error().to_string();
    EXPECT_EQ(capture->device_name, "USB-Headset Mic");
    // Its whole name is a deliberate choice.
    EXPECT_EQ(find_device_name(*host_, StreamDirection::Input, "monitor of usb-headset analog stereo").value(),
              "Monitor of USB-Headset Analog Stereo");

    // The list shows the monitors after every real input.
    const auto list = enumerate_audio_devices(*host_);
    ASSERT_TRUE(list) << list.error().to_string();
    bool monitor_seen = false;
    for (const auto& device : *list) {
        if (!device.is_input) continue;
        if (monitor_named(device.name)) monitor_seen = true;
        EXPECT_TRUE(!monitor_seen || monitor_named(device.name)) << device.name << " after a monitor";
    }
    EXPECT_TRUE(monitor_seen);
}

TEST_F(PulseDeviceEdges, AnUnpluggedMicrophoneIsNoReasonToTakeAMonitor) {
    ASSERT_TRUE(pulse::run(remap_source_command("desk", "Desk Input")));
    ASSERT_TRUE(pulse::run("pactl set-default-source desk"));
    ASSERT_TRUE(pulse::unload_module_with("source_name=mic "));
    // "Monitor of micfeed" contains the saved name; the default is taken instead.
    EXPECT_EQ(find_device_name(*host_, StreamDirection::Input, "mic").error().to_string(),
              "no input device matching mic");
    EXPECT_EQ(find_device_name(*host_, StreamDirection::Input, std::nullopt).value(), "Desk Input");

    // With no microphone left the server makes a monitor its default input.
    ASSERT_TRUE(pulse::unload_module_with("source_name=desk"));
    const auto default_source = pulse::run("pactl get-default-source");
    ASSERT_TRUE(default_source);
    ASSERT_NE(default_source->find(".monitor"), std::string::npos) << *default_source;
    EXPECT_EQ(find_device_name(*host_, StreamDirection::Input, std::nullopt).error().to_string(),
              "no default input device");
    const auto capture = open_capture_stream(*host_, std::nullopt, kEdgeBufferMs, counter_);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().to_string(), "no default input device");
}

// The server removes a device between a listing and the questions about it,
// and during the opening of its stream; every answer is a value.
TEST_F(PulseDeviceEdges, ADeviceComingAndGoingWhileListedAndOpenedEndsInFailuresOnly) {
    std::atomic<bool> done{false};
    std::thread flicker([&] {
        for (int i = 0; i < kFlickerCount; ++i) {
            (void)pulse::run(remap_source_command("flicker", "flicker"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * (i % 5)));
            (void)pulse::unload_module_with("source_name=flicker");
        }
        done = true;
    });
    int opened = 0;
    while (!done) {
        (void)enumerate_audio_devices(*host_);
        if (auto device = find_audio_device(*host_, StreamDirection::Input, "flicker")) {
            (void)(*device)->default_config(StreamDirection::Input);
        }
        if (auto capture = open_capture_stream(*host_, "flicker", kEdgeBufferMs, counter_)) ++opened;
    }
    flicker.join();
    RecordProperty("opened", opened);
    // The layer still works.
    EXPECT_TRUE(open_capture_stream(*host_, "mic", kEdgeBufferMs, counter_));
}

// The raw question about a device the server removed a moment ago: its error
// answer is the device's absence.
TEST_F(PulseDeviceEdges, AskingAboutARemovedDeviceAnswersNoDevice) {
    ASSERT_TRUE(pulse::run(remap_source_command("gone", "gone")));
    zma_context* context = nullptr;
    ASSERT_EQ(zma_context_create("Zarvi test", ZMA_ANY_BACKEND, &context), 0);
    std::vector<zma_device_entry> entries;
    const zma_list_proc each = [](void* user, const zma_device_entry* entry) {
        static_cast<std::vector<zma_device_entry>*>(user)->push_back(*entry);
    };
    ASSERT_EQ(zma_context_list(context, each, &entries), 0);
    ASSERT_TRUE(pulse::unload_module_with("source_name=gone"));
    for (const auto& entry : entries) {
        if (std::string_view(entry.name) != "gone") continue;
        zma_native_format native{};
        EXPECT_NE(zma_context_native_format(context, ZMA_CAPTURE, &entry.id, &native), 0);
    }
    zma_context_destroy(context);
}

template <class Call>
auto answered_within_limit(const char* what, Call call) {
    const auto start = Clock::now();
    auto result = call();
    EXPECT_LT(Clock::now() - start, kStoppedServerLimit) << what;
    return result;
}

TEST_F(PulseDeviceEdges, AStoppedServerFailsEveryCallInTimeAndWorksAgainWhenItRunsOn) {
    auto capture = open_capture_stream(*host_, "mic", kEdgeBufferMs, counter_);
    ASSERT_TRUE(capture) << capture.error().to_string();
    auto playback = open_playback_stream(*host_, "speaker", kEdgeBufferMs, counter_);
    ASSERT_TRUE(playback) << playback.error().to_string();
    auto frozen = pulse::FrozenServer::freeze();
    ASSERT_TRUE(frozen) << frozen.error().to_string();

    const auto listed = answered_within_limit("listing", [&] { return enumerate_audio_devices(*host_); });
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().to_string(), "could not list the audio devices: the sound server is not answering");
    const auto named =
        answered_within_limit("default name", [&] { return find_device_name(*host_, StreamDirection::Input, {}); });
    ASSERT_FALSE(named);
    EXPECT_NE(named.error().to_string().find("the sound server is not answering"), std::string::npos);
    EXPECT_FALSE(
        answered_within_limit("opening", [&] { return open_capture_stream(*host_, "mic", kEdgeBufferMs, counter_); }));
    answered_within_limit("releasing the streams", [&] {
        capture = std::unexpected(base::Error("released"));
        playback = std::unexpected(base::Error("released"));
        return 0;
    });

    frozen->thaw();
    const auto until = Clock::now() + kServerBackLimit;
    base::Result<CaptureStreamHandle> reopened = std::unexpected(base::Error("not yet"));
    while (!reopened && Clock::now() < until) {
        reopened = open_capture_stream(*host_, "mic", kEdgeBufferMs, counter_);
        if (!reopened) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_TRUE(enumerate_audio_devices(*host_));
}

// Each call runs while the server is stopped and answers once it goes on, a
// little later: a late answer is an answer, never a list without the devices
// (the saved monitor replaced by the default, or no default at all).
TEST_F(PulseDeviceEdges, AServerThatAnswersLateIsWaitedForAndItsDevicesAreFound) {
    // The watch of the server's changes is in place, as in a running session.
    ASSERT_EQ(find_device_name(*host_, StreamDirection::Input, "monitor of speaker").value(), "Monitor of speaker");
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(find_device_name(*host_, StreamDirection::Input, std::nullopt).value(), "mic");

    struct Case {
        const char* what;
        std::function<std::string()> call;
        std::string expected;
    } cases[] = {
        {"a saved monitor",
         [&] {
             auto found = find_device_name_or_default(*host_, StreamDirection::Input, "monitor of speaker");
             return found ? *found : found.error().to_string();
         },
         "Monitor of speaker"},
        {"the default input",
         [&] {
             auto found = find_device_name(*host_, StreamDirection::Input, std::nullopt);
             return found ? *found : found.error().to_string();
         },
         "mic"},
        {"the list's default input",
         [&] {
             auto list = enumerate_audio_devices(*host_);
             if (!list) return list.error().to_string();
             for (const auto& device : *list) {
                 if (device.is_input && device.is_default) return device.name;
             }
             return std::string("no default in the list");
         },
         "mic"},
    };
    for (const auto& c : cases) {
        auto frozen = pulse::FrozenServer::freeze();
        ASSERT_TRUE(frozen) << frozen.error().to_string();
        std::thread thaw([&] {
            std::this_thread::sleep_for(kLateAnswer);
            frozen->thaw();
        });
        EXPECT_EQ(c.call(), c.expected) << c.what;
        thaw.join();
    }
}

// Where a test stops the server during an opening: at the first query of
// the device by name (right after the lookup), or at the first once the
// device's thread runs (the device's name, which the build asks for last).
enum class StopAt { FirstQuery, QueryOnceTheDeviceThreadRuns };

struct QueryStop {
    StopAt at = StopAt::FirstQuery;
    std::string device_thread;
    std::optional<pulse::FrozenServer> frozen;
};

// The hook's, for the one test that sets it.
QueryStop* query_stop = nullptr;

void stop_server_at_query() {
    if (query_stop == nullptr || query_stop->frozen) return;
    if (query_stop->at == StopAt::QueryOnceTheDeviceThreadRuns && pulse::threads_named(query_stop->device_thread) == 0)
        return;
    if (auto frozen = pulse::FrozenServer::freeze()) query_stop->frozen.emplace(std::move(*frozen));
}

// Whether LeakSanitizer finds memory that nothing reaches any more; true in
// builds without it.
bool nothing_leaked() {
#ifdef __SANITIZE_ADDRESS__
    return __lsan_do_recoverable_leak_check() == 0;
#else
    return true;
#endif
}

// A server that stops answering during an opening ends it within the limit
// with that error, without rebuilds or retries; a device that the stopped
// server let be built after its deadline is torn down with its thread and
// buffers, while the server still answers nothing.
TEST_F(PulseDeviceEdges, AServerThatStopsAnsweringDuringAnOpeningEndsItInTimeAndLeavesNothingBehind) {
    struct Case {
        StreamDirection direction;
        const char* device;
        const char* thread;
        StopAt at;
    } cases[] = {
        {StreamDirection::Input, "mic", ZMA_CAPTURE_THREAD, StopAt::FirstQuery},
        {StreamDirection::Input, "mic", ZMA_CAPTURE_THREAD, StopAt::QueryOnceTheDeviceThreadRuns},
        {StreamDirection::Output, "speaker", ZMA_PLAYBACK_THREAD, StopAt::FirstQuery},
        {StreamDirection::Output, "speaker", ZMA_PLAYBACK_THREAD, StopAt::QueryOnceTheDeviceThreadRuns},
    };
    auto open = [&](const Case& c) -> base::Result<void> {
        if (c.direction == StreamDirection::Input) {
            auto capture = open_capture_stream(*host_, c.device, kEdgeBufferMs, counter_);
            if (!capture) return std::unexpected(std::move(capture.error()));
        } else {
            auto playback = open_playback_stream(*host_, c.device, kEdgeBufferMs, counter_);
            if (!playback) return std::unexpected(std::move(playback.error()));
        }
        return {};
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.device) +
                                 (c.at == StopAt::FirstQuery ? ", stopped after the lookup" : ", stopped in the build");
        ASSERT_TRUE(open(c)) << what << ": the server answers before the test stops it";
        ASSERT_EQ(pulse::threads_named(c.thread), 0u) << what;
        QueryStop stop{.at = c.at, .device_thread = c.thread};
        query_stop = &stop;
        zma_set_device_query_hook(stop_server_at_query);
        const auto start = Clock::now();
        const auto opened = open(c);
        const auto took = Clock::now() - start;
        zma_set_device_query_hook(nullptr);
        query_stop = nullptr;
        std::cout << what << ": " << std::chrono::duration<double>(took).count() << " s, "
                  << (opened ? "opened" : opened.error().to_string()) << "\n";
        ASSERT_TRUE(stop.frozen) << what << ": the server was never stopped";
        EXPECT_LT(took, kStoppedServerLimit) << what;
        ASSERT_FALSE(opened) << what;
        EXPECT_TRUE(is_server_not_answering(opened.error())) << what << ": " << opened.error().to_string();
        EXPECT_EQ(pulse::threads_named(c.thread), 0u) << what << ": a device thread was left behind";
        EXPECT_TRUE(nothing_leaked()) << what;
        stop.frozen->thaw();

        // Once the server runs on, the next opening works.
        const auto until = Clock::now() + kServerBackLimit;
        base::Result<void> reopened = std::unexpected(base::Error("not yet"));
        while (!reopened && Clock::now() < until) {
            reopened = open(c);
            if (!reopened) std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(reopened) << what << ": " << reopened.error().to_string();
    }
}

}  // namespace
}  // namespace zarvi::voice
