// The session secret reaches the client in a join reply. Every block that
// reading and routing that frame frees is looked into before it goes: none
// may hold any run of the secret's text.
#include <gtest/gtest.h>

#include <string>

#include "lib/frame_router.hpp"
#include "support/freed_block_scan.hpp"

namespace zarvi::control {
namespace {

using nlohmann::json;

constexpr std::string_view kSecretHex = "6b1f0c8e2d4a97f35e0b6c1d8a2f4e7903c5b7d9e1f2a4c6b8d0e2f4a6c8e0b2";
// Runs this long are taken as parts of the secret; shorter ones happen by chance.
constexpr std::size_t kRun = 6;

// Overwrites the reply's secret text in place, as its reader does.
void wipe_secret_text(json& response) {
    auto& text = response.at("secret_hex").get_ref<std::string&>();
    volatile char* chars = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) chars[i] = '0';
}

// Built in one block. Temporaries of the secret freed before the scan would
// leave it in blocks that a later allocation takes without overwriting their
// tail (ThreadSanitizer's allocator hands a 65-byte block back for an 80-byte
// map node), and the scan would find it when that one is freed.
std::string join_reply_text() {
    constexpr std::string_view head = R"(["6","7","voice:4","phx_reply",{"response":{"bitrate_kbps":48,"secret_hex":")";
    constexpr std::string_view tail = R"(","session_id":7,"udp_port":40000},"status":"ok"}])";
    std::string text;
    text.reserve(head.size() + kSecretHex.size() + tail.size());
    text.append(head).append(kSecretHex).append(tail);
    return text;
}

TEST(SecretInFreedMemory, TheScanFindsAnUnwipedCopy) {
    testing::arm_freed_block_scan(kSecretHex, kRun);
    {
        std::string copy(kSecretHex.substr(8));
        ASSERT_EQ(copy.size(), kSecretHex.size() - 8);
    }
    const auto found = testing::disarm_freed_block_scan();
    EXPECT_EQ(found.blocks, 1u);
    EXPECT_EQ(found.bytes, kSecretHex.size() - 8);
}

TEST(SecretInFreedMemory, RoutingAJoinReplyLeavesNoneOfTheSecret) {
    ControlShared shared(base::make_channel<std::string>().first);
    // Other frames before it, as on a live connection.
    const std::string texts[] = {
        R"([null,"1","phoenix","phx_reply",{"response":{},"status":"ok"}])",
        R"([null,null,"voice:4","voice_state",{"7":{"metas":[{"name":"Ada","phx_ref":"F1"}]}}])",
        join_reply_text(),
    };
    auto [waiter, reply] = base::make_reply_channel<ControlReply>();
    shared.pending.emplace("7", std::move(waiter));

    testing::arm_freed_block_scan(kSecretHex, kRun);
    {
        // The frame's text itself is the WebSocket's, held in wiped buffers.
        for (const auto& text : texts) route_text(shared, text);
        auto got = reply.try_recv();
        ASSERT_TRUE(got);
        // Compared in place: a JSON value made of the text would be a copy.
        ASSERT_TRUE(got->response.at("secret_hex").get_ref<const std::string&>() == kSecretHex);
        wipe_secret_text(got->response);
    }
    const auto found = testing::disarm_freed_block_scan();
    EXPECT_EQ(found.blocks, 0u);
    EXPECT_EQ(found.bytes, 0u) << "bytes of the secret's " << kSecretHex.size() << " in freed blocks";
}

}  // namespace
}  // namespace zarvi::control
