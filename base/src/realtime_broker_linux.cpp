// Real-time scheduling through the desktop's real-time broker (rtkit) on the
// system bus, as an unprivileged desktop program gets it. Each request
// opens a private connection of its own and closes it again, and every call
// on it, the bus's registration included, waits at most the deadline.

#include <dbus/dbus.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "realtime_scheduling.hpp"
#include "zarvi/base/thread_priority.hpp"

namespace zarvi::base {
namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBrokerName = "org.freedesktop.RealtimeKit1";
constexpr const char* kBrokerPath = "/org/freedesktop/RealtimeKit1";

class BusError {
public:
    BusError() { dbus_error_init(&error_); }
    ~BusError() { dbus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    DBusError* get() { return &error_; }
    std::string text() const {
        if (!dbus_error_is_set(&error_)) return "no answer";
        return error_.message != nullptr ? error_.message : error_.name;
    }

private:
    DBusError error_;
};

struct ConnectionClose {
    void operator()(DBusConnection* connection) const {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

struct PendingUnref {
    void operator()(DBusPendingCall* pending) const { dbus_pending_call_unref(pending); }
};
using Pending = std::unique_ptr<DBusPendingCall, PendingUnref>;

// Sends the request and turns the connection until its reply is there or the
// deadline passed. libdbus's own blocking call waits without a limit while
// it authenticates, so the connection is turned here, never longer than
// what is left of the deadline.
Result<void> call(DBusConnection* connection, const Message& request, std::chrono::milliseconds deadline) {
    using Clock = std::chrono::steady_clock;
    if (!request) return fail("out of memory");
    const auto until = Clock::now() + deadline;
    DBusPendingCall* raw = nullptr;
    if (!dbus_connection_send_with_reply(connection, request.get(), &raw, int(deadline.count())) || raw == nullptr) {
        return fail("the bus connection is closed");
    }
    Pending pending(raw);
    while (!dbus_pending_call_get_completed(pending.get())) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return fail("no answer within " + std::to_string(deadline.count()) + " ms");
        if (!dbus_connection_read_write_dispatch(connection, int(left.count()))) {
            return fail("the bus closed the connection");
        }
    }
    Message reply(dbus_pending_call_steal_reply(pending.get()));
    if (!reply) return fail("no answer");
    BusError error;
    if (dbus_set_error_from_message(error.get(), reply.get())) return fail(error.text());
    return {};
}

// The broker grants real-time scheduling only to a process whose real-time
// threads the kernel stops once they run too long without blocking.
Result<void> limit_realtime_slice() {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return fail(system_error_text(errno));
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= kRealtimeSliceUs) return {};
    limit.rlim_cur = limit.rlim_max = kRealtimeSliceUs;
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) return fail(system_error_text(errno));
    return {};
}

}  // namespace

Result<void> promote_with_realtime_broker(KernelThreadId thread, const std::string& bus_address,
                                          std::chrono::milliseconds deadline) {
    BusError error;
    Connection connection(dbus_connection_open_private(bus_address.c_str(), error.get()));
    if (!connection) return fail(error.text());
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    // Registering with the bus by hand, so that it too keeps the deadline.
    if (auto registered = call(connection.get(),
                               Message(dbus_message_new_method_call(kBusName, kBusPath, kBusName, "Hello")), deadline);
        !registered) {
        return registered;
    }
    if (auto limited = limit_realtime_slice(); !limited) return with_context(std::move(limited), "RLIMIT_RTTIME");
    Message request(dbus_message_new_method_call(kBrokerName, kBrokerPath, kBrokerName, "MakeThreadRealtime"));
    const dbus_uint64_t id = dbus_uint64_t(thread);
    const dbus_uint32_t priority = kRealtimePriority;
    if (request && !dbus_message_append_args(request.get(), DBUS_TYPE_UINT64, &id, DBUS_TYPE_UINT32, &priority,
                                             DBUS_TYPE_INVALID)) {
        return fail("out of memory");
    }
    return call(connection.get(), request, deadline);
}

}  // namespace zarvi::base
