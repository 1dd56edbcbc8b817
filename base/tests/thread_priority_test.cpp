#include "zarvi/base/thread_priority.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "zarvi/base/thread.hpp"

namespace zarvi::base {
namespace {

using namespace std::chrono_literals;

RealtimeRoute route(std::string name, std::vector<KernelThreadId>* asked, std::optional<std::string> refusal) {
    return {.name = std::move(name), .promote = [asked, refusal](KernelThreadId thread) -> Result<void> {
                asked->push_back(thread);
                if (refusal) return fail(*refusal);
                return {};
            }};
}

TEST(RealtimePromoter, TriesTheRoutesInOrderAndSaysOnceWhenNoneTakesAThread) {
    struct Case {
        const char* what;
        std::optional<std::string> broker_refusal;
        std::optional<std::string> scheduler_refusal;
        bool promoted;
        std::size_t scheduler_asks;
        const char* line;
    } cases[] = {
        {"the broker answers", std::nullopt, std::nullopt, true, 0, ""},
        {"the scheduler allows it", "no such name", std::nullopt, true, 1, ""},
        {"neither", "no such name", "Operation not permitted (os error 1)", false, 1,
         "audio threads run at normal priority: real-time scheduling refused (broker: no such name; scheduler: "
         "Operation not permitted (os error 1))\n"},
    };
    for (const Case& c : cases) {
        std::vector<KernelThreadId> broker_asked, scheduler_asked;
        RealtimePromoter promoter({route("broker", &broker_asked, c.broker_refusal),
                                   route("scheduler", &scheduler_asked, c.scheduler_refusal)});
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(promoter.promote(41), c.promoted) << c.what;
        EXPECT_EQ(promoter.promote(42), c.promoted) << c.what;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.what << ": one line, for the first thread";
        EXPECT_EQ(broker_asked, (std::vector<KernelThreadId>{41, 42})) << c.what;
        EXPECT_EQ(scheduler_asked.size(), 2 * c.scheduler_asks) << c.what;
    }
}

// A socket that takes connections and never says a word: a frozen bus.
class SilentBus {
public:
    SilentBus() : path_("/tmp/zarvi-silent-bus-" + std::to_string(getpid())) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        unlink(path_.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
    }
    ~SilentBus() {
        close(fd_);
        unlink(path_.c_str());
    }
    std::string address() const { return "unix:path=" + path_; }

private:
    std::string path_;
    int fd_ = -1;
};

TEST(RealtimeBroker, ABusThatIsMissingOrNeverAnswersRefusesWithinTheDeadline) {
    SilentBus silent;
    const std::string addresses[] = {"unix:path=/nonexistent/zarvi-bus", silent.address(), "not an address"};
    for (const std::string& address : addresses) {
        auto promoted = promote_with_realtime_broker(current_kernel_thread_id(), address, 100ms);
        ASSERT_FALSE(promoted) << address;
        EXPECT_FALSE(promoted.error().to_string().empty()) << address;
    }
}

TEST(RealtimeBroker, TheSystemBusAddressComesFromTheEnvironment) {
    const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string kept = saved != nullptr ? saved : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/zarvi-bus", 1);
    EXPECT_EQ(system_bus_address(), "unix:path=/tmp/zarvi-bus");
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(system_bus_address(), "unix:path=/run/dbus/system_bus_socket");
    if (saved != nullptr) setenv("DBUS_SYSTEM_BUS_ADDRESS", kept.c_str(), 1);
}

TEST(RealtimeScheduler, PromotesAnotherThreadOrSaysWhyNot) {
    std::atomic<KernelThreadId> id{0};
    std::atomic<bool> done{false};
    Thread thread = spawn_thread("prio-test", [&] {
        id.store(current_kernel_thread_id());
        while (!done.load()) usleep(1000);
    });
    while (id.load() == 0) usleep(1000);
    auto promoted = promote_with_scheduler(id.load());
    const int policy = sched_getscheduler(pid_t(id.load()));
    done.store(true);
    thread.join();
    if (promoted) {
        EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
    } else {
        EXPECT_EQ(policy, SCHED_OTHER);
        EXPECT_FALSE(promoted.error().to_string().empty());
    }
    EXPECT_FALSE(promote_with_scheduler(0x7ffffff0)) << "a thread that does not exist";
}

TEST(RealtimeScheduler, PromotingNeverFailsTheCaller) {
    // Whatever the machine allows, the call returns and the thread runs on.
    ::testing::internal::CaptureStderr();
    (void)promote_to_realtime(0x7ffffff0);
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(line.empty() || line.starts_with("audio threads run at normal priority")) << line;
}

}  // namespace
}  // namespace zarvi::base
