// The device watch against a private PulseAudio server: what it knows must be
// what a fresh listing gives, through device changes and server restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devices/miniaudio/pulse/device_watch.hpp"
#include "pulse_support.hpp"
#include "zarvi/voice/device_list.hpp"
#include "zarvi/voice/miniaudio_host.hpp"

namespace zarvi::voice {
namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 20ms;
constexpr auto kLimit = 10s;
// A lost watch tries again after a second.
constexpr auto kWatchCatchesUp = 3s;

template <class Test>
bool eventually(Test test) {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < until) {
        if (test()) return true;
        std::this_thread::sleep_for(kPoll);
    }
    return test();
}

// A fresh listing through a context of its own, as the layer lists.
std::vector<zma_device_entry> listed() {
    zma_context* context = nullptr;
    if (zma_context_create("Zarvi test", ZMA_ANY_BACKEND, &context) != 0) return {};
    std::vector<zma_device_entry> entries;
    const zma_list_proc each = [](void* user, const zma_device_entry* entry) {
        static_cast<std::vector<zma_device_entry>*>(user)->push_back(*entry);
    };
    if (zma_context_list(context, each, &entries) != 0) entries.clear();
    zma_context_destroy(context);
    return entries;
}

bool same(const std::vector<zma_device_entry>& a, const std::vector<zma_device_entry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(a[i].id.bytes, b[i].id.bytes, sizeof a[i].id.bytes) != 0 ||
            std::strcmp(a[i].name, b[i].name) != 0 || a[i].direction != b[i].direction ||
            a[i].is_default != b[i].is_default || a[i].is_monitor != b[i].is_monitor ||
            a[i].has_native != b[i].has_native || a[i].native.format != b[i].native.format ||
            a[i].native.channels != b[i].native.channels || a[i].native.sample_rate != b[i].native.sample_rate) {
            return false;
        }
    }
    return true;
}

std::string describe(const std::vector<zma_device_entry>& entries) {
    std::string text;
    for (const auto& entry : entries) {
        text += std::string(entry.direction == ZMA_CAPTURE ? "in " : "out ") + entry.name +
                (entry.is_default != 0 ? " (default)" : "") + (entry.is_monitor != 0 ? " (monitor)" : "") + "\n";
    }
    return text;
}

// The watch knows what listing gives, now.
bool agrees(devices::DeviceWatch& watch) {
    const auto known = watch.current();
    return known && *known && same((*known)->entries, listed());
}

class PulseDeviceWatch : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = pulse::unavailable_reason()) GTEST_SKIP() << *reason;
        watch_ = devices::make_pulse_device_watch();
        ASSERT_TRUE(eventually([&] { return agrees(*watch_); })) << describe(listed());
    }

    void expect_agrees_after(const std::string& change) {
        ASSERT_TRUE(pulse::run(change)) << change;
        const auto known = watch_->current();
        EXPECT_TRUE(eventually([&] { return agrees(*watch_); }))
            << change << "\nknown:\n"
            << (known && *known ? describe((*known)->entries) : "nothing") << "listed:\n"
            << describe(listed());
    }

    std::unique_ptr<devices::DeviceWatch> watch_;
};

TEST_F(PulseDeviceWatch, KnowsWhatListingGivesThroughEveryKindOfChange) {
    const std::string long_description(300, 'x');  // longer than a listed name holds
    const char* const changes[] = {
        "pactl load-module module-null-sink sink_name=headset norewinds=1 "
        "\"sink_properties='device.description=\\\"USB Headset\\\"'\"",
        "pactl set-default-sink headset",
        "pactl load-module module-remap-source source_name=mic2 master=micfeed.monitor "
        "\"source_properties='device.description=\\\"Mic Array\\\"'\"",
        "pactl set-default-source mic2",
        "pactl load-module module-null-sink sink_name=long norewinds=1 "
        "sink_properties=device.description=",
        "pactl set-default-source mic",
        "pactl set-default-sink speaker",
    };
    for (std::string change : changes) {
        if (change.ends_with("description=")) change += long_description;
        expect_agrees_after(change);
    }
    ASSERT_TRUE(pulse::unload_module_with("source_name=mic2"));
    EXPECT_TRUE(eventually([&] { return agrees(*watch_); })) << describe(listed());
    ASSERT_TRUE(pulse::unload_module_with("sink_name=headset"));
    EXPECT_TRUE(eventually([&] { return agrees(*watch_); })) << describe(listed());
}

TEST_F(PulseDeviceWatch, RemovingTheDefaultMovesTheDefaultElsewhere) {
    expect_agrees_after(
        "pactl load-module module-remap-source source_name=mic2 master=micfeed.monitor "
        "source_properties=device.description=mic2");
    expect_agrees_after("pactl set-default-source mic2");
    ASSERT_TRUE(pulse::unload_module_with("source_name=mic2"));
    EXPECT_TRUE(eventually([&] { return agrees(*watch_); })) << describe(listed());
}

TEST_F(PulseDeviceWatch, KnowsNothingWhileTheServerIsGoneAndCatchesUpWhenItIsBack) {
    ASSERT_TRUE(
        pulse::run("pactl load-module module-null-sink sink_name=gone norewinds=1 "
                   "sink_properties=device.description=gone"));
    ASSERT_TRUE(eventually([&] { return agrees(*watch_); }));

    auto stopped = pulse::stop_server();
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    const auto while_gone = watch_->current();
    EXPECT_FALSE(while_gone && *while_gone);  // never the old list as known
    auto started = pulse::start_server();
    ASSERT_TRUE(started) << started.error().to_string();

    // The new server has only the devices of its start file.
    EXPECT_TRUE(eventually([&] { return agrees(*watch_); })) << describe(listed());
    const auto known = watch_->current();
    ASSERT_TRUE(known && *known);
    // Each try to reach the stopped server counts as a loss too, and a busy
    // machine takes several tries before the new server is up.
    EXPECT_GE((*known)->losses, 1u);
    EXPECT_EQ(watch_->losses(), (*known)->losses);
    for (const auto& entry : (*known)->entries) EXPECT_NE(std::string_view(entry.name), "gone");
    expect_agrees_after("pactl set-default-sink micfeed");
}

// The host's context keeps its connection to the server it was made on: the
// watch's news of a new server must not stand in for it, or listing would
// read every device's configuration through a dead connection and answer an
// empty list.
TEST_F(PulseDeviceWatch, TheHostNeverAnswersAListOfTheNewServerThroughTheOldContext) {
    const auto host = make_miniaudio_host();
    const auto before = enumerate_audio_devices(*host);
    ASSERT_TRUE(before && !before->empty());
    ASSERT_TRUE(pulse::stop_server());
    ASSERT_TRUE(pulse::start_server());
    // Past the time the host's own watch takes to know the new server.
    const auto until = std::chrono::steady_clock::now() + kWatchCatchesUp;
    while (std::chrono::steady_clock::now() < until) {
        const auto after = enumerate_audio_devices(*host);
        ASSERT_TRUE(!after || after->size() == before->size()) << after->size() << " devices";
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace
}  // namespace zarvi::voice
