#pragma once

// A fixture for tests of the device layer on the private sound server:
// skipped without it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "pulse_support.hpp"
#include "zarvi/voice/audio_layer.hpp"
#include "zarvi/voice/device_streams.hpp"
#include "zarvi/voice/miniaudio_host.hpp"

namespace zarvi::voice::pulse {

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = unavailable_reason()) GTEST_SKIP() << *reason;
        host_ = make_miniaudio_host();
    }

    SharedCounter counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<AudioHost> host_;
};

}  // namespace zarvi::voice::pulse
