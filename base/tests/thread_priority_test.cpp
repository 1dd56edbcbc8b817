/*
 * Tests real-time promotion on Linux. RealtimePromoter is driven with scripted routes, and
 * promote_with_realtime_broker is run against a bus that is missing, silent or malformed, and
 * against a private dbus-daemon carrying a scripted broker. It also covers system_bus_address, and
 * promote_with_scheduler and promote_to_realtime on live and nonexistent threads. The broker tests
 * start dbus-daemon from the PATH, and the scheduler tests accept either outcome, since the
 * machine's limits and privileges decide.
 */
#include "zarvi/base/thread_priority.hpp"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zarvi/base/thread.hpp"

namespace zarvi::base {
namespace {

using namespace std::chrono_literals;

// Builds a route that records every thread it is asked about in *asked and fails with refusal when
// one is given, so a test can see which routes ran and how often.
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
        // A fresh promoter per case, so its once-only report starts unset each time.
        RealtimePromoter promoter({route("broker", &broker_asked, c.broker_refusal),
                                   route("scheduler", &scheduler_asked, c.scheduler_refusal)});
        ::testing::internal::CaptureStderr();
        // Two threads in a row get the same outcome, but only the first failure prints.
        EXPECT_EQ(promoter.promote(41), c.promoted) << c.what;
        EXPECT_EQ(promoter.promote(42), c.promoted) << c.what;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.what << ": one line, for the first thread";
        // The broker route is tried first for both threads. The scheduler is asked only after a
        // broker refusal, so it is asked twice or not at all.
        EXPECT_EQ(broker_asked, (std::vector<KernelThreadId>{41, 42})) << c.what;
        EXPECT_EQ(scheduler_asked.size(), 2 * c.scheduler_asks) << c.what;
    }
}

// A socket that takes connections and never says a word: a frozen bus.
class SilentBus {
public:
    // The path carries the process id so concurrent test processes do not collide. A leftover file
    // is unlinked first, because bind fails on an existing path.
    SilentBus() : path_("/tmp/zarvi-silent-bus-" + std::to_string(getpid())) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
        // Copying at most size minus one bytes leaves the zeroed last byte of sun_path as the
        // terminator.
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        unlink(path_.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // After listen, the kernel completes incoming connections, but nothing is ever accepted or
        // read, so a client waits for an answer that never comes.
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
    // A path with no socket, a socket that never answers, and a string that is no bus address:
    // each must come back as an error with text.
    const std::string addresses[] = {"unix:path=/nonexistent/zarvi-bus", silent.address(), "not an address"};
    for (const std::string& address : addresses) {
        // The 100 ms deadline keeps the silent case from hanging the test.
        auto promoted = promote_with_realtime_broker(current_kernel_thread_id(), address, 100ms);
        ASSERT_FALSE(promoted) << address;
        EXPECT_FALSE(promoted.error().to_string().empty()) << address;
    }
}

// A bus of its own (dbus-daemon) with a scripted broker on it, which answers
// MakeThreadRealtime with success or with the error given.
class ScriptedBroker {
public:
    // Starts a private dbus-daemon on its own socket, waits for the socket file, connects,
    // registers, takes the broker's well-known name, then serves calls on a thread.
    explicit ScriptedBroker(std::optional<std::string> refusal) : refusal_(std::move(refusal)) {
        dir_ = "/tmp/zarvi-broker-" + std::to_string(getpid());
        std::filesystem::create_directories(dir_);
        address_ = "unix:path=" + dir_ + "/bus";
        const std::string argument = "--address=" + address_;
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", argument.c_str(), nullptr};
        EXPECT_EQ(posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        // Polls up to 500 times at 10 ms, five seconds in all. If the socket never appears, the
        // open below fails and is reported.
        for (int i = 0; i < kReadyPolls && !std::filesystem::exists(dir_ + "/bus"); ++i) usleep(kReadyPollUs);
        BusError error;
        connection_ = dbus_connection_open_private(address_.c_str(), error.get());
        if (connection_ == nullptr) {
            ADD_FAILURE() << "the private bus did not open: " << error.text();
            // On failure the constructor leaves connection_ null and starts no serving thread; the
            // destructor checks both.
            return;
        }
        EXPECT_TRUE(dbus_bus_register(connection_, error.get())) << error.text();
        EXPECT_EQ(dbus_bus_request_name(connection_, "org.freedesktop.RealtimeKit1", 0, error.get()),
                  DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            << error.text();
        // The serving thread starts last, once the name is owned, so every request it sees can be
        // answered.
        serving_ = std::thread([this] { serve(); });
    }
    ~ScriptedBroker() {
        // serve checks stop_ between 20 ms slices, so the join waits about one slice.
        stop_.store(true);
        if (serving_.joinable()) serving_.join();
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
        // The daemon is terminated and reaped before its socket directory is removed.
        kill(daemon_, SIGTERM);
        waitpid(daemon_, nullptr, 0);
        std::filesystem::remove_all(dir_);
    }

    const std::string& address() const { return address_; }
    // The thread and priority of each request, once the broker is gone.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> requests() const { return requests_; }

private:
    // Wraps a DBusError for one scope: it is initialised on construction and freed on destruction,
    // and text is empty when no error is set.
    class BusError {
    public:
        BusError() { dbus_error_init(&error_); }
        ~BusError() { dbus_error_free(&error_); }
        DBusError* get() { return &error_; }
        std::string text() const { return dbus_error_is_set(&error_) ? error_.message : ""; }

    private:
        DBusError error_;
    };

    static constexpr int kReadyPolls = 500;
    static constexpr int kReadyPollUs = 10000;
    static constexpr int kServeSliceMs = 20;

    void serve() {
        // read_write blocks for at most one slice and returns false once the connection is closed,
        // which also ends the loop.
        while (!stop_.load() && dbus_connection_read_write(connection_, kServeSliceMs)) {
            while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
                // Only MakeThreadRealtime calls are answered; any other message is just released.
                if (dbus_message_is_method_call(message, "org.freedesktop.RealtimeKit1", "MakeThreadRealtime")) {
                    dbus_uint64_t thread = 0;
                    dbus_uint32_t priority = 0;
                    dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &priority,
                                          DBUS_TYPE_INVALID);
                    requests_.emplace_back(thread, priority);
                    // A refusal becomes an AccessDenied error whose message is the given text.
                    // Otherwise an empty method return signals success.
                    DBusMessage* reply =
                        refusal_ ? dbus_message_new_error(message, "org.freedesktop.DBus.Error.AccessDenied",
                                                          refusal_->c_str())
                                 : dbus_message_new_method_return(message);
                    dbus_connection_send(connection_, reply, nullptr);
                    dbus_message_unref(reply);
                }
                dbus_message_unref(message);
            }
        }
    }

    std::optional<std::string> refusal_;
    std::string dir_;
    std::string address_;
    pid_t daemon_ = -1;
    DBusConnection* connection_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread serving_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> requests_;
};

TEST(RealtimeBroker, AsksTheBrokerForTheThreadWithTheSliceLimitSetAndReportsItsRefusal) {
    struct Case {
        std::optional<std::string> refusal;
    } cases[] = {{std::nullopt}, {"Operation not permitted"}};
    for (const Case& c : cases) {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> requests;
        {
            ScriptedBroker broker(c.refusal);
            const KernelThreadId thread = current_kernel_thread_id();
            auto promoted = promote_with_realtime_broker(thread, broker.address(), 2s);
            if (c.refusal) {
                ASSERT_FALSE(promoted);
                // The refusal must come back as exactly the broker's message, with no added
                // context.
                EXPECT_EQ(promoted.error().to_string(), *c.refusal);
            } else {
                EXPECT_TRUE(promoted) << promoted.error().to_string();
            }
            rlimit limit{};
            // In both outcomes the call must have left RLIMIT_RTTIME finite, with the soft limit
            // within the hard one.
            ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
            EXPECT_NE(limit.rlim_max, RLIM_INFINITY) << "the broker grants nothing without the limit";
            EXPECT_LE(limit.rlim_cur, limit.rlim_max);
            requests = broker.requests();
            ASSERT_EQ(requests.size(), 1u);
            // The broker must have been asked once, about exactly this thread, at a nonzero
            // priority.
            EXPECT_EQ(requests[0].first, std::uint64_t(thread));
            EXPECT_GT(requests[0].second, 0u);
        }
    }
}

TEST(RealtimeBroker, TheSystemBusAddressComesFromTheEnvironment) {
    // The caller's value is copied and restored afterwards so other tests in the process see the
    // environment unchanged.
    const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string kept = saved != nullptr ? saved : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/zarvi-bus", 1);
    EXPECT_EQ(system_bus_address(), "unix:path=/tmp/zarvi-bus");
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // With the variable unset, system_bus_address falls back to kSystemBusSocket; the shown code
    // does the same for an empty value.
    EXPECT_EQ(system_bus_address(), "unix:path=/run/dbus/system_bus_socket");
    if (saved != nullptr) setenv("DBUS_SYSTEM_BUS_ADDRESS", kept.c_str(), 1);
}

TEST(RealtimeScheduler, PromotesAnotherThreadOrSaysWhyNot) {
    std::atomic<KernelThreadId> id{0};
    std::atomic<bool> done{false};
    // A separate thread is promoted by its kernel id, showing that the call acts on the given
    // thread rather than on the caller.
    Thread thread = spawn_thread("prio-test", [&] {
        id.store(current_kernel_thread_id());
        while (!done.load()) usleep(1000);
    });
    while (id.load() == 0) usleep(1000);
    auto promoted = promote_with_scheduler(id.load());
    // The policy is read before the thread may end, while its id still names it.
    const int policy = sched_getscheduler(pid_t(id.load()));
    done.store(true);
    thread.join();
    if (promoted) {
        // Reset-on-fork shows up as a flag in the policy, so it is masked off before comparing.
        EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
    } else {
        EXPECT_EQ(policy, SCHED_OTHER);
        EXPECT_FALSE(promoted.error().to_string().empty());
    }
    // An id that names no thread must give an error.
    EXPECT_FALSE(promote_with_scheduler(0x7ffffff0)) << "a thread that does not exist";
}

TEST(RealtimeScheduler, PromotingNeverFailsTheCaller) {
    // Whatever the machine allows, the call returns and the thread runs on.
    ::testing::internal::CaptureStderr();
    (void)promote_to_realtime(0x7ffffff0);
    const std::string line = ::testing::internal::GetCapturedStderr();
    // Either nothing is printed or the single refusal line is; the call itself never reports
    // failure to the test.
    EXPECT_TRUE(line.empty() || line.starts_with("audio threads run at normal priority")) << line;
}

}  // namespace
}  // namespace zarvi::base
