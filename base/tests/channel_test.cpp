/*
 * Tests the channels made by make_channel and make_reply_channel. It covers delivery order, a
 * default or moved-from Sender, when a Receiver reports Closed rather than Empty, recv_until
 * deadlines, and what happens when either end goes away.
 */
#include "zarvi/base/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace zarvi::base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderWithoutWaiting) {
    auto [sender, receiver] = make_channel<int>();
    // An empty queue with a live sender reports Empty, not Closed.
    EXPECT_EQ(receiver.try_recv().error(), RecvError::Empty);
    sender.send(1);
    sender.send(2);
    EXPECT_EQ(receiver.try_recv().value(), 1);
    EXPECT_EQ(receiver.try_recv().value(), 2);
    EXPECT_EQ(receiver.try_recv().error(), RecvError::Empty);
}

TEST(Channel, SenderOfNoChannelFailsEverySend) {
    Sender<int> none;
    EXPECT_FALSE(none.send(1));
    auto [sender, receiver] = make_channel<int>();
    // moved_from is a copy, so emptying it leaves the original sender alive. The send through the
    // emptied copy must fail and queue nothing.
    Sender<int> moved_from = sender;
    { auto taken = std::move(moved_from); }
    EXPECT_FALSE(moved_from.send(2));
    EXPECT_EQ(receiver.try_recv().error(), RecvError::Empty);
}

TEST(Channel, ClosedOnlyOnceEverySenderIsGoneAndTheQueueIsEmpty) {
    auto [sender, receiver] = make_channel<std::string>();
    {
        Sender<std::string> second = sender;
        second.send("from the copy");
        { auto gone = std::move(sender); }
        EXPECT_EQ(receiver.try_recv().value(), "from the copy");
        EXPECT_EQ(receiver.try_recv().error(), RecvError::Empty);
        second.send("last");
    }
    EXPECT_EQ(receiver.try_recv().value(), "last");
    // Closed comes only once the last sender is gone and the queue is drained, and the blocking
    // recv then returns at once instead of waiting.
    EXPECT_EQ(receiver.try_recv().error(), RecvError::Closed);
    EXPECT_EQ(receiver.recv().error(), RecvError::Closed);
}

TEST(Channel, RecvUntilTimesOutOrWakesForAValueOrTheClose) {
    auto [sender, receiver] = make_channel<int>();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.recv_until(start + 20ms).error(), RecvError::TimedOut);
    // recv_until must not return before its deadline.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    // The lambda holds its own copy of sender, so the channel stays open after the producer
    // finishes.
    std::thread producer([s = sender] { s.send(7); });
    EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + 10s).value(), 7);
    producer.join();

    // Moving the last sender into a thread and dropping it there must wake the waiting recv_until
    // with Closed, long before its 10 s deadline.
    std::thread dropper([s = std::move(sender)]() mutable { auto gone = std::move(s); });
    EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + 10s).error(), RecvError::Closed);
    dropper.join();
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_channel<int>();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(1));

    // Replacing a receiver by assignment releases it too.
    auto [first_sender, first] = make_channel<int>();
    auto [second_sender, second] = make_channel<int>();
    // Move-assigning drops first's old receiver, so first_sender's channel has no receiver left,
    // while first now reads second's channel.
    first = std::move(second);
    EXPECT_FALSE(first_sender.send(1));
    EXPECT_TRUE(second_sender.send(2));
    EXPECT_EQ(first.try_recv().value(), 2);
}

TEST(ReplyChannel, WaiterGetsTheValueOrSeesClosedWhenDroppedUnsent) {
    {
        auto [reply, waiter] = make_reply_channel<int>();
        // send is called on an rvalue, so a reply handle answers at most once. Dropping it unsent
        // closes the waiter's side.
        std::thread answerer([r = std::move(reply)]() mutable { std::move(r).send(42); });
        EXPECT_EQ(waiter.recv().value(), 42);
        answerer.join();
    }
    {
        auto [reply, waiter] = make_reply_channel<int>();
        { auto gone = std::move(reply); }
        EXPECT_EQ(waiter.recv().error(), RecvError::Closed);
    }
}

}  // namespace
}  // namespace zarvi::base
