/*
 * Checks the name, connects synchronously to the trimmed server address, and only on success
 * starts the detached "zarvi-client" thread that runs the session worker. It returns the command
 * sender through which the caller reaches that worker.
 */
#include "zarvi/app/start_session.hpp"

#include "session_worker.hpp"
#include "zarvi/base/thread.hpp"
#include "zarvi/base/unicode.hpp"

namespace zarvi::app {

base::Result<CommandSender> start_session(const std::string& server, const std::string& name, DeviceChoice devices,
                                          StateCallback on_state, Processing processing, voice::AudioHost& audio_host) {
    const std::string trimmed_server(base::trim_white_space(server));
    const std::string trimmed_name(base::trim_white_space(name));
    // Only the name is checked here; the server address is tested by the connection attempt
    // itself.
    if (trimmed_name.empty()) return base::fail("enter a name");
    auto connected = connect_attempt(trimmed_server);
    if (!connected) return std::unexpected(std::move(connected.error()));

    auto [sender, receiver] = base::make_channel<SessionCommand>();
    auto worker = std::make_shared<SessionWorker>(SessionWorker{
        .connection = std::move(connected->connection),
        .rooms = std::move(connected->rooms),
        .presence = std::move(connected->presence),
        .server = trimmed_server,
        .name = trimmed_name,
        .devices = std::move(devices),
        .on_state = std::move(on_state),
        .processing = processing,
        .audio_host = &audio_host,
    });
    // Shared pointers keep the lambda copyable; its body moves the worker and the receiver out
    // once, when the thread starts.
    auto commands = std::make_shared<CommandReceiver>(std::move(receiver));
    base::spawn_thread("zarvi-client", [worker, commands] {
        run_session_worker(std::move(*worker), std::move(*commands));
    }).detach();
    return std::move(sender);
}

}  // namespace zarvi::app
