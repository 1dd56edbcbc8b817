// Commands whose blocking task ends abnormally: the call is rejected with the
// task runtime's text and the process goes on. The host's pools run tasks
// inline, or drop the blocking ones unrun.
#include <gtest/gtest.h>

#include <stdexcept>

#include "zarvi/app/commands.hpp"
#include "zarvi/shell/app_handle.hpp"

namespace zarvi::app {
namespace {

class InlineHost final : public shell::AppHandle {
public:
    explicit InlineHost(bool drops_blocking) : drops_blocking_(drops_blocking) {}
    void emit(std::string_view, std::string_view) const override {}
    void spawn(std::function<void()> task) const override { task(); }
    void spawn_blocking(std::function<void()> task) const override {
        if (!drops_blocking_) task();
    }

private:
    bool drops_blocking_;
};

// A device layer that breaks in a way no error result describes.
class ThrowingAudioHost final : public voice::AudioHost {
public:
    base::Result<std::vector<std::unique_ptr<voice::AudioDevice>>> devices() override {
        throw std::runtime_error("the device layer broke");
    }
    base::Result<std::unique_ptr<voice::AudioDevice>> default_device(voice::StreamDirection) override {
        throw std::runtime_error("the device layer broke");
    }
};

TEST(BlockingTask, AnAbnormalEndRejectsTheCallWithTheRuntimesText) {
    struct Case {
        const char* command;
        shell::Json args;
        bool drops_blocking;
        std::string rejection;
    } cases[] = {
        {"list_audio_devices", shell::Json::object(), false, "the task failed: the device layer broke"},
        {"list_audio_devices", shell::Json::object(), true, "the task was cancelled"},
        {"connect", {{"server", "127.0.0.1:9"}, {"name", "Ann"}}, true, "the task was cancelled"},
    };
    for (const auto& c : cases) {
        ThrowingAudioHost audio;
        auto state = std::make_shared<AppState>();
        const InlineHost host(c.drops_blocking);
        const auto handler = make_invoke_handler(state, [&]() -> voice::AudioHost& { return audio; });
        std::optional<shell::Reply::Answer> answer;
        shell::dispatch(
            handler, host,
            shell::Invocation{c.command, c.args, shell::Reply([&](shell::Reply::Answer a) { answer = a; })});
        ASSERT_TRUE(answer) << c.command;
        EXPECT_EQ(*answer, std::unexpected(c.rejection)) << c.command;
        std::lock_guard lock(state->session_mutex);
        EXPECT_FALSE(state->session) << c.command;
    }
}

}  // namespace
}  // namespace zarvi::app
