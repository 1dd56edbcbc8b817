/*
 * Tests how Error builds its context chain, how with_context treats Result values, and
 * system_error_text.
 */
#include "zarvi/base/error.hpp"

#include <gtest/gtest.h>

namespace zarvi::base {
namespace {

// Values above 65535 fail, giving a Result that holds an error for with_context to wrap.
Result<int> parse_port(int value) {
    if (value > 65535) return fail("port out of range");
    return value;
}

TEST(Error, ChainReadsOutermostFirstJoinedWithColons) {
    Error error("connection refused");
    // Each context call wraps the outside of the chain, so the last one added reads first.
    error.context("connect 127.0.0.1:4000").context("could not connect");
    EXPECT_EQ(error.to_string(), "could not connect: connect 127.0.0.1:4000: connection refused");
    EXPECT_EQ(error.chain().size(), 3u);
}

TEST(Error, WithContextWrapsOnlyFailures) {
    EXPECT_EQ(with_context(parse_port(80), "read port").value(), 80);
    auto failed = with_context(parse_port(70000), "read port");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "read port: port out of range");
}

TEST(Error, SystemErrorTextIsTheSystemsOwnWords) { EXPECT_EQ(system_error_text(111), "Connection refused"); }

}  // namespace
}  // namespace zarvi::base
