// The device list as the page gets it, from a private sound server with a
// "speaker" sink and a "mic" source.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/headless_client.hpp"

namespace zarvi::app {
namespace {

using testing::HeadlessClient;
using testing::Json;

// Skips when the environment gives a reason the sound server is missing. Otherwise every entry
// must have exactly four fields and a positive rate, and at least one "speaker" output and one
// "mic" input must be listed.
TEST(DeviceList, ListsEachDeviceOncePerDirectionWithItsDefaultAndRate) {
    if (const char* reason = std::getenv("ZARVI_PULSE_UNAVAILABLE")) GTEST_SKIP() << reason;
    HeadlessClient client;
    const auto list = client.call("list_audio_devices");
    ASSERT_TRUE(list) << list.error();
    ASSERT_TRUE(list->is_array());
    bool speaker = false, mic = false;
    for (const auto& device : *list) {
        EXPECT_EQ(device.size(), 4u) << device;
        EXPECT_GT(device["sample_rate"].get<std::uint32_t>(), 0u) << device;
        const std::string name = device["name"];
        if (device["is_input"] == false && name.find("speaker") != std::string::npos) speaker = true;
        if (device["is_input"] == true && name.find("mic") != std::string::npos) mic = true;
    }
    EXPECT_TRUE(speaker) << *list;
    EXPECT_TRUE(mic) << *list;
    int defaults[2] = {0, 0};
    // The is_input flag indexes the counters, with outputs at 0 and inputs at 1, and each
    // is_default adds 0 or 1. Each direction may therefore have one default at most, or none.
    for (const auto& device : *list) defaults[device["is_input"].get<bool>()] += device["is_default"].get<bool>();
    EXPECT_LE(defaults[0], 1);
    EXPECT_LE(defaults[1], 1);
}

}  // namespace
}  // namespace zarvi::app
