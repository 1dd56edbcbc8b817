/*
 * Tests DatagramScheduler, which takes each datagram through submit, puts those due at once into
 * the output vector and keeps the rest until take_due is called at or after next_due. configure
 * sets the fault rates, and a seed makes the random choices repeat. Each test datagram carries a
 * one-byte tag, so the order that comes out can be compared with the order that went in.
 */
#include "lib/udp_faults.hpp"

#include <gtest/gtest.h>

namespace zarvi::devserver {
namespace {

using namespace std::chrono_literals;
using Clock = DatagramScheduler::Clock;

// The tag is the only payload byte, and the destination is left at its default.
Datagram datagram(std::uint8_t tag) { return Datagram{.to = {}, .bytes = {tag}}; }

// at(0) throws for a datagram without bytes instead of reading past its end.
std::vector<std::uint8_t> tags(const std::vector<Datagram>& datagrams) {
    std::vector<std::uint8_t> out;
    for (const auto& d : datagrams) out.push_back(d.bytes.at(0));
    return out;
}

// Without configure, all five datagrams come out at once in order, and nothing is held.
TEST(DatagramScheduler, PassesEverythingThroughWithoutFaults) {
    DatagramScheduler scheduler;
    std::vector<Datagram> now;
    const auto t0 = Clock::now();
    for (std::uint8_t i = 0; i < 5; ++i) scheduler.submit(datagram(i), t0, now);
    EXPECT_EQ(tags(now), (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(scheduler.next_due());
}

// With the rate at 1 each fault is certain; for the delay case, nothing comes out at once,
// next_due is t0 + 50ms, and one datagram comes out there, while the delayed duplicate holds both
// copies for 20ms.
TEST(DatagramScheduler, EachFaultAtRateOne) {
    const auto t0 = Clock::now();
    const struct {
        const char* name;
        UdpFaultRates rates;
        std::size_t sent_at_once;
        Clock::duration held_for;  // zero: nothing held
        std::size_t held;
    } cases[] = {
        {"drop", {.drop = 1}, 0, {}, 0},
        {"duplicate", {.duplicate = 1}, 2, {}, 0},
        {"delay", {.delay = 1, .delay_amount = 50ms}, 0, 50ms, 1},
        {"reorder", {.reorder = 1}, 0, kReorderHold, 1},
        {"delay and reorder", {.delay = 1, .delay_amount = 50ms, .reorder = 1}, 0, 50ms + kReorderHold, 1},
        {"delayed duplicate", {.delay = 1, .delay_amount = 20ms, .duplicate = 1}, 0, 20ms, 2},
    };
    for (const auto& c : cases) {
        DatagramScheduler scheduler;
        scheduler.configure(c.rates);
        std::vector<Datagram> out;
        scheduler.submit(datagram(7), t0, out);
        EXPECT_EQ(out.size(), c.sent_at_once) << c.name;
        out.clear();
        if (c.held == 0) {
            EXPECT_FALSE(scheduler.next_due()) << c.name;
            continue;
        }
        EXPECT_EQ(scheduler.next_due(), t0 + c.held_for) << c.name;
        // One nanosecond early releases nothing, so the hold ends exactly at next_due.
        scheduler.take_due(t0 + c.held_for - 1ns, out);
        EXPECT_TRUE(out.empty()) << c.name;
        scheduler.take_due(t0 + c.held_for, out);
        EXPECT_EQ(out.size(), c.held) << c.name;
        EXPECT_FALSE(scheduler.next_due()) << c.name;
    }
}

// With a reorder rate of 0.5 and a fixed seed, 20 datagrams submitted 1ms apart are all released
// by t0 + 1s, out of order but as a permutation of 0 to 19, with none lost or repeated.
TEST(DatagramScheduler, ReorderedDatagramComesAfterTheNextOnes) {
    DatagramScheduler scheduler;
    scheduler.configure({.reorder = 0.5, .seed = 3});
    std::vector<Datagram> out;
    const auto t0 = Clock::now();
    for (std::uint8_t i = 0; i < 20; ++i) scheduler.submit(datagram(i), t0 + i * 1ms, out);
    scheduler.take_due(t0 + 1s, out);
    const auto order = tags(out);
    ASSERT_EQ(order.size(), 20u);
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
    auto sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint8_t i = 0; i < 20; ++i) EXPECT_EQ(sorted[i], i);
}

// The same seed must give the same drop pattern and a different seed a different one; at a rate of
// 0.5, keeping between 8 and 56 of 64 rules out the extremes of dropping all or none.
TEST(DatagramScheduler, SameSeedSamePattern) {
    auto pattern = [](std::uint64_t seed) {
        DatagramScheduler scheduler;
        scheduler.configure({.drop = 0.5, .seed = seed});
        std::vector<Datagram> out;
        for (std::uint8_t i = 0; i < 64; ++i) scheduler.submit(datagram(i), Clock::now(), out);
        return tags(out);
    };
    EXPECT_EQ(pattern(11), pattern(11));
    EXPECT_NE(pattern(11), pattern(12));
    const auto kept = pattern(11).size();
    EXPECT_GT(kept, 8u);
    EXPECT_LT(kept, 56u);
}

}  // namespace
}  // namespace zarvi::devserver
