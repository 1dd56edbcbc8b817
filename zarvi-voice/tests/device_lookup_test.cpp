/*
 * Tests find_device_name, find_audio_device and find_device_name_or_default against a
 * FakeAudioHost. With a wanted name, the first device in the asked direction whose whole name
 * matches under full lower-casing wins; failing that, the first whose name contains the text,
 * where monitors match only by their whole name. Without a wanted name the host's default is
 * taken, unless it is a monitor. Each fake device's rate tells equally named devices apart, and a
 * failed listing comes back as the host's own error, never as no such device.
 */
#include "zarvi/voice/device_lookup.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zarvi/voice/testing/fake_audio_host.hpp"

namespace zarvi::voice {
namespace {

using testing::fake_device;
using testing::FakeAudioHost;
using testing::FakeDevice;

constexpr auto kIn = StreamDirection::Input;
constexpr auto kOut = StreamDirection::Output;

// A speaker's monitor: an input that records what the output plays.
FakeDevice monitor(std::string name, std::uint32_t rate) {
    // is_monitor makes the device an input that records what an output plays.
    FakeDevice d = fake_device(std::move(name), kIn, rate);
    d.is_monitor = true;
    return d;
}

// The rate of 8000 is never expected, so picking this device would fail a case.
FakeDevice unreadable(StreamDirection flow) {
    FakeDevice d = fake_device("Mic (broken)", flow, 8000);
    d.name_error = "name unreadable";
    return d;
}

struct LookupCase {
    const char* what;
    std::vector<FakeDevice> devices;
    StreamDirection direction;
    std::optional<std::string> wanted;
    // The name and rate of the device selected (rates tell equal names apart), or the error.
    std::string expected;
    // A 0 rate means the case expects the error text held in expected.
    std::uint32_t expected_rate = 0;  // 0: an error is expected
};

TEST(DeviceLookup, MatchesWholeNameThenContainedTextWithFullLowerCasing) {
    // Worked cases: "usb mic" matches "USB Mic" whole, so it beats the earlier "Headset (USB
    // Audio)" that only contains it; an empty wanted text matches an empty name exactly, else it
    // is contained in the first name; " Mic" with its space matches nothing; monitors match only
    // by their whole name.
    const std::vector<LookupCase> cases = {
        {"exact match wins over an earlier partial one",
         {fake_device("Headset (USB Audio)", kIn, 1), fake_device("USB Mic", kIn, 2),
          fake_device("USB Mic (2)", kIn, 3)},
         kIn,
         "usb mic",
         "USB Mic",
         2},
        {"first device containing the text",
         {fake_device("Microphone (Line In)", kIn, 1), fake_device("Mic Array", kIn, 2)},
         kIn,
         "mic",
         "Microphone (Line In)",
         1},
        {"duplicates: the first in listing order",
         {fake_device("Mic", kIn, 1), fake_device("Mic", kIn, 2)},
         kIn,
         "mic",
         "Mic",
         1},
        {"upper-case wanted, mixed-case device",
         {fake_device("Speakers", kOut, 1), fake_device("Headset", kOut, 2)},
         kOut,
         "HEADSET",
         "Headset",
         2},
        {"lower-case wanted, upper-case device", {fake_device("HEADSET", kOut, 1)}, kOut, "headset", "HEADSET", 1},
        {"final sigma compares equal", {fake_device("ΟΔΟΣ", kIn, 1)}, kIn, "οδος", "ΟΔΟΣ", 1},
        {"empty wanted text matches only an empty name exactly",
         {fake_device("Line", kIn, 1), fake_device("", kIn, 2)},
         kIn,
         "",
         "",
         2},
        {"empty wanted text is contained in every name",
         {fake_device("Line", kIn, 1), fake_device("Mic", kIn, 2)},
         kIn,
         "",
         "Line",
         1},
        {"unreadable names are skipped", {unreadable(kIn), fake_device("Mic", kIn, 2)}, kIn, "mic", "Mic", 2},
        {"the other direction does not count",
         {fake_device("Speakers", kOut, 1), fake_device("Mic", kIn, 2)},
         kIn,
         "speakers",
         "no input device matching speakers"},
        {"wanted text kept as given in the error",
         {fake_device("Mic", kIn, 1)},
         kIn,
         "USB Héadset",
         "no input device matching USB Héadset"},
        {"no devices at all", {}, kOut, "speakers", "no output device matching speakers"},
        {"whitespace is not trimmed", {fake_device("Mic", kIn, 1)}, kIn, " Mic", "no input device matching  Mic"},
        {"a monitor listed first is passed over for the microphone",
         {monitor("Monitor of USB-Headset Analog Stereo", 1), fake_device("USB-Headset Mic", kIn, 2)},
         kIn,
         "headset",
         "USB-Headset Mic",
         2},
        {"a monitor is never taken by a part of its name",
         {monitor("Monitor of micfeed", 1)},
         kIn,
         "mic",
         "no input device matching mic"},
        {"a monitor is taken by its whole name",
         {fake_device("Mic", kIn, 1), monitor("Monitor of speaker", 2)},
         kIn,
         "MONITOR OF SPEAKER",
         "Monitor of speaker",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAudioHost host(c.devices);
        // Both lookups run on one host and must agree: the same error text, or the name and the
        // device whose rate identifies it.
        auto name = find_device_name(host, c.direction, c.wanted);
        auto found = find_audio_device(host, c.direction, c.wanted);
        if (c.expected_rate == 0) {
            ASSERT_FALSE(name);
            EXPECT_EQ(name.error().to_string(), c.expected);
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().to_string(), c.expected);
            continue;
        }
        ASSERT_TRUE(name) << name.error().to_string();
        EXPECT_EQ(*name, c.expected);
        ASSERT_TRUE(found) << found.error().to_string();
        EXPECT_EQ((*found)->default_config(c.direction)->sample_rate, c.expected_rate);
    }
}

// Default output index 2 is Headset, rate 3; no default input is set, so the input lookup fails.
TEST(DeviceLookup, WithoutWantedNameTakesTheSystemDefault) {
    FakeAudioHost host({fake_device("Mic", kIn, 1), fake_device("Speakers", kOut, 2), fake_device("Headset", kOut, 3)});
    host.set_default(kOut, 2);

    EXPECT_EQ(find_device_name(host, kOut, std::nullopt).value(), "Headset");
    EXPECT_EQ(find_audio_device(host, kOut, std::nullopt).value()->default_config(kOut)->sample_rate, 3u);

    EXPECT_EQ(find_device_name(host, kIn, std::nullopt).error().to_string(), "no default input device");
    EXPECT_EQ(find_audio_device(host, kIn, std::nullopt).error().to_string(), "no default input device");
}

// A monitor set as the default input counts as no default.
TEST(DeviceLookup, AMonitorAsTheSystemDefaultInputIsNoDefault) {
    FakeAudioHost host({monitor("Monitor of speaker", 1)});
    host.set_default(kIn, 0);
    EXPECT_EQ(find_device_name(host, kIn, std::nullopt).error().to_string(), "no default input device");
    EXPECT_EQ(find_audio_device(host, kIn, std::nullopt).error().to_string(), "no default input device");
}

// With no default set and listing failing, the host's error is returned instead of no default
// input device.
TEST(DeviceLookup, WithoutADefaultAFailedListingSaysWhy) {
    FakeAudioHost host({fake_device("Mic", kIn)});
    host.fail_listing("the sound server is not answering");
    EXPECT_EQ(find_device_name(host, kIn, std::nullopt).error().to_string(), "the sound server is not answering");
    EXPECT_EQ(find_audio_device(host, kIn, std::nullopt).error().to_string(), "the sound server is not answering");
}

// The default's unreadable name fails only the name lookup; the device lookup still returns the
// device without reading its name.
TEST(DeviceLookup, DefaultWithUnreadableNameFailsOnlyTheNameLookup) {
    FakeAudioHost host({unreadable(kIn)});
    host.set_default(kIn, 0);
    EXPECT_EQ(find_device_name(host, kIn, std::nullopt).error().to_string(), "name unreadable");
    EXPECT_TRUE(find_audio_device(host, kIn, std::nullopt));
}

// A listing that fails (a server that answered too late) while the next one
// works: each lookup gives the failure, never "no such device" or another
// device than the one asked for.
TEST(DeviceLookup, AFailedListingIsNeverTakenForAMissingDevice) {
    // Each lookup folds either its result or its error into one string so every case compares
    // alike.
    struct Case {
        const char* what;
        std::function<std::string(AudioHost&)> lookup;
    } cases[] = {
        {"the default's name",
         [](AudioHost& host) {
             auto found = find_device_name(host, kIn, std::nullopt);
             return found ? *found : found.error().to_string();
         }},
        {"the default device",
         [](AudioHost& host) {
             auto found = find_audio_device(host, kIn, std::nullopt);
             // name() returns an expected-like value that is dereferenced here; the host's default
             // is readable in this test.
             return found ? *(*found)->name() : found.error().to_string();
         }},
        {"a name",
         [](AudioHost& host) {
             auto found = find_device_name(host, kIn, "monitor of speaker");
             return found ? *found : found.error().to_string();
         }},
        {"a saved name, or else the default",
         [](AudioHost& host) {
             auto found = find_device_name_or_default(host, kIn, "monitor of speaker");
             return found ? *found : found.error().to_string();
         }},
    };
    for (const auto& c : cases) {
        FakeAudioHost host({fake_device("mic", kIn), monitor("Monitor of speaker", 48000)});
        host.set_default(kIn, 0);
        // Exactly one listing fails, so the next lookup must succeed.
        host.fail_next_listings(1, "the sound server is not answering");
        EXPECT_EQ(c.lookup(host), "the sound server is not answering") << c.what;
        // The next listing works: the host was asked only once.
        EXPECT_TRUE(find_device_name(host, kIn, std::nullopt)) << c.what;
    }
}

// Worked cases: a whole monitor name and a case-different "MIC" match; "headset" matches nothing
// and "speaker" is only part of a monitor's name, so both fall back to the default "mic"; with no
// default set the fallback fails.
TEST(DeviceLookup, ASavedNameFallsBackToTheDefaultOnlyWhenItMatchesNothing) {
    FakeAudioHost host({fake_device("mic", kIn), monitor("Monitor of speaker", 48000)});
    host.set_default(kIn, 0);
    EXPECT_EQ(find_device_name_or_default(host, kIn, "monitor of speaker").value(), "Monitor of speaker");
    EXPECT_EQ(find_device_name_or_default(host, kIn, "MIC").value(), "mic");
    EXPECT_EQ(find_device_name_or_default(host, kIn, "headset").value(), "mic");
    // A part of a monitor's name matches nothing, so the default it is.
    EXPECT_EQ(find_device_name_or_default(host, kIn, "speaker").value(), "mic");
    FakeAudioHost no_default({monitor("Monitor of speaker", 48000)});
    EXPECT_EQ(find_device_name_or_default(no_default, kIn, "headset").error().to_string(), "no default input device");
}

TEST(DeviceLookup, ListingFailureIsReturnedUnchanged) {
    FakeAudioHost host({fake_device("Mic", kIn)});
    host.fail_listing("the sound server went away");
    // The failure comes through as a chain of one message, with no context added by the lookup.
    EXPECT_EQ(find_device_name(host, kIn, "mic").error().to_string(), "the sound server went away");
    EXPECT_EQ(find_audio_device(host, kIn, "mic").error().chain(),
              (std::vector<std::string>{"the sound server went away"}));
}

}  // namespace
}  // namespace zarvi::voice
