/*
 * Tests enumerate_audio_devices against a FakeAudioHost. Each device whose name and default
 * configuration can both be read becomes one entry, in listing order, giving its name, whether it
 * is an input, whether it is marked default and its default rate. A device is marked when its name
 * equals, byte for byte, the name of the host's default in the same direction, so equally named
 * devices are all marked. Any failed listing turns the whole result into the host's error, and
 * listing never builds a stream.
 */
#include "zarvi/voice/device_list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "zarvi/voice/testing/fake_audio_host.hpp"

namespace zarvi::voice {
namespace {

using testing::fake_device;
using testing::FakeAudioHost;
using testing::FakeDevice;

constexpr auto kInput = StreamDirection::Input;
constexpr auto kOutput = StreamDirection::Output;

// The default indexes are positions in devices; nullopt leaves that direction without a default.
struct ListCase {
    const char* what;
    std::vector<FakeDevice> devices;
    std::optional<std::size_t> default_input;
    std::optional<std::size_t> default_output;
    std::vector<DeviceInfo> expected;
};

TEST(DeviceList, OneEntryPerReadableDeviceMarkedByTheDefaultsName) {
    // name_error makes the name unreadable; resetting config leaves no readable configuration, as
    // with a device being removed.
    FakeDevice broken_name = fake_device("Broken", kOutput, 48000);
    broken_name.name_error = "name unreadable";
    FakeDevice being_removed = fake_device("Dock", kOutput, 48000);
    being_removed.config.reset();

    // In the USB Audio case both outputs share the default output's name and are marked, but the
    // input is not, since marking is per direction and no default input is set.
    const std::vector<ListCase> cases = {
        {"one microphone, two outputs, the second the default",
         {fake_device("Microphone", kInput, 44100), fake_device("Speakers", kOutput, 48000),
          fake_device("Headphones", kOutput, 96000)},
         0,
         2,
         {{"Microphone", true, true, 44100}, {"Speakers", false, false, 48000}, {"Headphones", false, true, 96000}}},
        {"no devices at all", {}, std::nullopt, std::nullopt, {}},
        {"no default output",
         {fake_device("Speakers", kOutput, 48000), fake_device("Mic", kInput, 48000)},
         1,
         std::nullopt,
         {{"Speakers", false, false, 48000}, {"Mic", true, true, 48000}}},
        {"two devices named like the default are both marked",
         {fake_device("USB Audio", kOutput, 48000), fake_device("USB Audio", kOutput, 44100),
          fake_device("USB Audio", kInput, 16000)},
         std::nullopt,
         1,
         {{"USB Audio", false, true, 48000}, {"USB Audio", false, true, 44100}, {"USB Audio", true, false, 16000}}},
        {"unreadable names and configurations are left out",
         {broken_name, being_removed, fake_device("Speakers", kOutput, 48000)},
         std::nullopt,
         2,
         {{"Speakers", false, true, 48000}}},
        {"a default whose name cannot be read marks nothing",
         {broken_name, fake_device("Speakers", kOutput, 48000)},
         std::nullopt,
         0,
         {{"Speakers", false, false, 48000}}},
        {"names compare byte for byte",
         {fake_device("speakers", kOutput, 48000), fake_device("Speakers", kOutput, 48000)},
         std::nullopt,
         1,
         {{"speakers", false, false, 48000}, {"Speakers", false, true, 48000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAudioHost host(c.devices);
        if (c.default_input) host.set_default(kInput, *c.default_input);
        if (c.default_output) host.set_default(kOutput, *c.default_output);
        auto list = enumerate_audio_devices(host);
        ASSERT_TRUE(list) << list.error().to_string();
        EXPECT_EQ(*list, c.expected);
        // The fake host records each stream it builds; an empty record shows that listing opened
        // none.
        EXPECT_TRUE(host.builds().empty());  // listing opens no stream
    }
}

// Every listing failing, or only the first (the default's), which would
// otherwise give a list without its defaults.
TEST(DeviceList, ListingFailureFailsTheWholeList) {
    // 1 to 3 fail only that many listings and then succeed; 0 makes every listing fail.
    for (const std::size_t failing : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{0}}) {
        FakeAudioHost host({fake_device("Mic", kInput, 48000)});
        host.set_default(kInput, 0);
        if (failing == 0) {
            host.fail_listing("the sound server went away");
        } else {
            host.fail_next_listings(failing, "the sound server went away");
        }
        const auto list = enumerate_audio_devices(host);
        ASSERT_FALSE(list) << failing << " failing";
        EXPECT_EQ(list.error().to_string(), "the sound server went away") << failing << " failing";
    }
}

}  // namespace
}  // namespace zarvi::voice
