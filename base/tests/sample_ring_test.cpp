/*
 * Tests the sample ring split into producer and consumer ends by make_sample_ring: its exact
 * capacity, what a full producer and an empty consumer do, and order across threads.
 */
#include "zarvi/base/sample_ring.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zarvi::base {
namespace {

TEST(SampleRing, HoldsExactlyTheCapacityAskedFor) {
    // Capacities that are not powers of two, including 1 and 441, must still hold exactly that
    // many samples.
    for (std::size_t capacity : {1u, 441u, 1000u, 48000u}) {
        auto [producer, consumer] = make_sample_ring(capacity);
        EXPECT_EQ(producer.capacity(), capacity);
        std::size_t pushed = 0;
        while (producer.push(float(pushed))) ++pushed;
        EXPECT_EQ(pushed, capacity);
        EXPECT_EQ(consumer.available(), capacity);
    }
}

TEST(SampleRing, FullProducerDropsAndEmptyConsumerReadsNothing) {
    auto [producer, consumer] = make_sample_ring(4);
    const float samples[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(producer.filled(), 0u);
    // A span push takes only what fits: four of the six samples, with the rest dropped.
    EXPECT_EQ(producer.push(samples), 4u);
    EXPECT_EQ(producer.filled(), 4u);
    EXPECT_FALSE(producer.push(7.0f));
    float out[8] = {};
    // After three of {1,2,3,4} are popped, only 4 remains, and the next pop returns it.
    EXPECT_EQ(consumer.pop(std::span(out, 3)), 3u);
    EXPECT_EQ(producer.filled(), 1u);
    EXPECT_EQ(consumer.pop(out), 1u);
    EXPECT_EQ(std::vector<float>(out, out + 1), (std::vector<float>{4}));
    EXPECT_EQ(producer.filled(), 0u);
    EXPECT_EQ(consumer.pop(out), 0u);
}

TEST(SampleRing, KeepsOrderAcrossThreadsAndWrapping) {
    constexpr std::size_t kCount = 200000;
    // A 441-sample ring read in 97-sample chunks makes reads and writes cross the wrap point at
    // many offsets. Values cycle modulo 65536 so that each is exact as a float.
    auto [producer, consumer] = make_sample_ring(441);
    std::thread writer([p = std::move(producer)]() mutable {
        for (std::size_t i = 0; i < kCount;) {
            if (p.push(float(i % 65536))) ++i;
        }
    });
    std::size_t next = 0;
    float chunk[97];
    while (next < kCount) {
        const std::size_t got = consumer.pop(chunk);
        for (std::size_t i = 0; i < got; ++i, ++next) ASSERT_EQ(chunk[i], float(next % 65536));
    }
    writer.join();
}

}  // namespace
}  // namespace zarvi::base
