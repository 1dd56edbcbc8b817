/*
 * Dispatches the page's invoke commands: get_state and disconnect run at once on the calling
 * thread, while connect, device listing and the voice and settings commands are spawned as tasks
 * that wait on the blocking pool. Connect runs in two phases: argument reading and the generation
 * advance happen at dispatch, and the session starts later in a task, where the generation decides
 * whether the new session still counts. Voice commands go to the running session's command sender,
 * taken under the session lock. Device and processing choices are also kept in AppState, so a
 * later session starts with them.
 */
#include "zarvi/app/commands.hpp"

#include <functional>
#include <string_view>
#include <type_traits>

#include "zarvi/app/start_session.hpp"
#include "zarvi/shell/args.hpp"
#include "zarvi/voice/device_list.hpp"
#include "zarvi/voice/miniaudio_host.hpp"

namespace zarvi::app {
namespace {

using shell::AppHandle;
using shell::Invocation;
using Call = std::shared_ptr<Invocation>;

// Success resolves with null; failure rejects with the error's text.
void answer(Invocation& call, const CommandReply& reply) {
    if (reply)
        std::move(call.reply).resolve(nullptr);
    else
        std::move(call.reply).reject(reply.error().to_string());
}

std::optional<CommandSender> session_sender(AppState& state) {
    std::lock_guard lock(state.session_mutex);
    // The sender is copied out, so the lock is not held while a command waits on the worker.
    return state.session;
}

template <class T>
T locked_copy(std::mutex& mutex, const T& value) {
    std::lock_guard lock(mutex);
    return value;
}

// Runs work on the blocking pool and waits for it; a task that ended
// abnormally fails with the task runtime's text.
template <class Work>
auto blocking(const AppHandle& app, Work work) -> std::invoke_result_t<Work> {
    auto outcome = app.run_blocking(std::move(work));
    // A failure of the task itself becomes an error of the work's own result type, so callers
    // handle one result.
    if (!outcome) return base::fail(std::move(outcome.error()));
    return std::move(*outcome);
}

void get_state(AppState& state, Invocation& call) {
    // Answers from the stored snapshot without asking the session worker.
    std::move(call.reply).resolve_json_text(snapshot_to_json(state.snapshot->copy()));
}

void disconnect(AppState& state, const AppHandle& app, Invocation& call) {
    const StateSnapshot current = state.snapshot->copy();
    // The page sees the disconnected state at once, and the generation advance stops the old
    // session's callback from writing.
    publish_snapshot(*state.snapshot, app, disconnected_snapshot(current.server, current.name));
    std::optional<CommandSender> gone;
    {
        std::lock_guard lock(state.session_mutex);
        // The sender is moved out under the lock and dropped after it is released; when no other
        // copy is held, its worker's loop ends.
        gone = std::move(state.session);
        state.session.reset();
    }
    std::move(call.reply).resolve(nullptr);
}

// What connect settles on the main thread, in the order the page's calls came.
struct ConnectStart {
    std::string server;
    std::string name;
    std::uint64_t generation = 0;
};

// Reads the arguments, advances the generation and ends the earlier session.
// This runs at dispatch, so that a disconnect the page sends after a connect
// always comes after it, however soon the task starts.
std::optional<ConnectStart> begin_connect(AppState& state, const AppHandle& app, Invocation& call) {
    auto server = shell::required_arg(call, "server", shell::read_string);
    if (!server) {
        std::move(call.reply).reject(server.error());
        return std::nullopt;
    }
    auto name = shell::required_arg(call, "name", shell::read_string);
    if (!name) {
        std::move(call.reply).reject(name.error());
        return std::nullopt;
    }
    // Publishing nothing only advances the generation: the old session's callback stops writing,
    // and this connect takes the new number.
    const std::uint64_t generation = publish_snapshot(*state.snapshot, app, std::nullopt);
    {
        std::lock_guard lock(state.session_mutex);
        // The earlier session's sender is dropped now rather than when the new session is stored.
        state.session.reset();
    }
    return ConnectStart{std::move(*server), std::move(*name), generation};
}

void connect(AppState& state, const AppHandle& app, Invocation& call, const ConnectStart& start,
             voice::AudioHost& audio_host) {
    const auto& [server, name, generation] = start;
    // The callback is bound to this connect's generation, so it writes nothing once a later
    // connect or a disconnect has advanced the generation.
    StateCallback on_state(app, state.snapshot, generation);
    // Each setting is copied under its own lock; changes made while the session starts are caught
    // after it is stored.
    const DeviceChoice devices_at_start = locked_copy(state.devices_mutex, state.devices);
    const Processing processing_at_start = locked_copy(state.processing_mutex, state.processing);

    auto started = blocking(
        app, [&] { return start_session(server, name, devices_at_start, on_state, processing_at_start, audio_host); });
    if (!started) return std::move(call.reply).reject(started.error().to_string());

    // Tested under the session lock, so that a disconnect or a later connect
    // either overtakes this one before it stores its sender or drops it after.
    {
        std::lock_guard lock(state.session_mutex);
        // A disconnect or a newer connect came in meanwhile: the call still succeeds, and the new
        // session's sender is dropped when this task returns.
        if (state.snapshot->generation.load() != generation) return std::move(call.reply).resolve(nullptr);
        state.session = *started;
    }

    // Settings changed while connecting found no session; hand them on now.
    const DeviceChoice devices = locked_copy(state.devices_mutex, state.devices);
    // A setting the page changed during the start is forwarded now; a forwarding failure rejects
    // the connect call, although the session stays stored.
    if (devices != devices_at_start) {
        auto sent = blocking(app, [&] { return forward_audio_devices(*started, devices.input, devices.output); });
        if (!sent) return answer(call, sent);
    }
    const Processing processing = locked_copy(state.processing_mutex, state.processing);
    if (processing != processing_at_start) {
        auto sent = blocking(app, [&] { return forward_processing(*started, processing); });
        if (!sent) return answer(call, sent);
    }
    std::move(call.reply).resolve(nullptr);
}

void join_voice(AppState& state, const AppHandle& app, Invocation& call) {
    auto room_id = shell::required_arg(call, "roomId", shell::read_u64);
    if (!room_id) return std::move(call.reply).reject(room_id.error());
    auto sender = session_sender(state);
    // Without a session the call fails with the not-connected error, and no task touches a worker.
    if (!sender) return answer(call, std::unexpected(not_connected_error()));
    answer(call, blocking(app, [&] { return forward_join_voice(std::move(*sender), *room_id); }));
}

void leave_voice(AppState& state, const AppHandle& app, Invocation& call) {
    auto sender = session_sender(state);
    if (!sender) return answer(call, std::unexpected(not_connected_error()));
    answer(call, blocking(app, [&] { return forward_leave_voice(std::move(*sender)); }));
}

void set_voice_state(AppState& state, const AppHandle& app, Invocation& call) {
    auto muted = shell::required_arg(call, "muted", shell::read_bool);
    if (!muted) return std::move(call.reply).reject(muted.error());
    auto deafened = shell::required_arg(call, "deafened", shell::read_bool);
    if (!deafened) return std::move(call.reply).reject(deafened.error());
    auto sender = session_sender(state);
    if (!sender) return answer(call, std::unexpected(not_connected_error()));
    answer(call, blocking(app, [&] { return forward_voice_state(std::move(*sender), *muted, *deafened); }));
}

void set_audio_devices(AppState& state, const AppHandle& app, Invocation& call) {
    auto input = shell::optional_arg(call, "input", shell::read_string);
    if (!input) return std::move(call.reply).reject(input.error());
    auto output = shell::optional_arg(call, "output", shell::read_string);
    if (!output) return std::move(call.reply).reject(output.error());
    {
        std::lock_guard lock(state.devices_mutex);
        state.devices = DeviceChoice{*input, *output};
    }
    auto sender = session_sender(state);
    // Without a session the choice is only stored, and the call succeeds.
    if (!sender) return std::move(call.reply).resolve(nullptr);
    answer(call, blocking(app, [&] { return forward_audio_devices(std::move(*sender), *input, *output); }));
}

void set_audio_processing(AppState& state, const AppHandle& app, Invocation& call) {
    auto processing = shell::required_arg(call, "processing", read_processing);
    if (!processing) return std::move(call.reply).reject(processing.error());
    {
        std::lock_guard lock(state.processing_mutex);
        state.processing = *processing;
    }
    auto sender = session_sender(state);
    if (!sender) return std::move(call.reply).resolve(nullptr);
    answer(call, blocking(app, [&] { return forward_processing(std::move(*sender), *processing); }));
}

// The device list in field order; names the layer cut mid-character are
// repaired rather than refused.
std::string device_list_json(const std::vector<voice::DeviceInfo>& devices) {
    // ordered_json keeps the fields in the order written instead of sorting them.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& device : devices) {
        list.push_back({{"name", device.name},
                        {"is_input", device.is_input},
                        {"is_default", device.is_default},
                        {"sample_rate", device.sample_rate}});
    }
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void list_audio_devices(voice::AudioHost& host, const AppHandle& app, Invocation& call) {
    auto devices = blocking(app, [&] { return voice::enumerate_audio_devices(host); });
    if (!devices) return std::move(call.reply).reject(devices.error().to_string());
    std::move(call.reply).resolve_json_text(device_list_json(*devices));
}

using TaskBody = void (*)(AppState&, const AppHandle&, Invocation&);

struct TaskCommand {
    std::string_view name;
    TaskBody body;
};

// The commands that run as tasks with the shared signature, matched by name in the handler below.
constexpr TaskCommand kTaskCommands[] = {
    {"join_voice", join_voice},
    {"leave_voice", leave_voice},
    {"set_voice_state", set_voice_state},
    {"set_audio_devices", set_audio_devices},
    {"set_audio_processing", set_audio_processing},
};

}  // namespace

voice::AudioHost& system_audio_host() {
    // Created once on first use, as a function-local static whose initialisation is thread-safe,
    // and shared by every later call.
    static const std::shared_ptr<voice::AudioHost> host = voice::make_miniaudio_host();
    return *host;
}

shell::InvokeHandler make_invoke_handler(std::shared_ptr<AppState> state,
                                         std::function<voice::AudioHost&()> audio_host) {
    // Returns true when it took the command, and false for an unknown name, which it leaves
    // unanswered.
    return [state, audio_host](const AppHandle& app, Invocation& call) {
        if (call.command == "get_state") {
            get_state(*state, call);
            return true;
        }
        if (call.command == "disconnect") {
            disconnect(*state, app, call);
            return true;
        }
        if (call.command == "connect") {
            if (auto start = begin_connect(*state, app, call)) {
                // The call is moved into shared ownership, so the spawned task can answer it after
                // this handler returns.
                auto shared_call = std::make_shared<Invocation>(std::move(call));
                app.spawn([state, audio_host, &app, shared_call, start = std::move(*start)] {
                    connect(*state, app, *shared_call, start, audio_host());
                });
            }
            return true;
        }
        if (call.command == "list_audio_devices") {
            auto shared_call = std::make_shared<Invocation>(std::move(call));
            app.spawn([audio_host, &app, shared_call] { list_audio_devices(audio_host(), app, *shared_call); });
            return true;
        }
        // A linear search over the five task commands; the first name that matches runs.
        for (const auto& task : kTaskCommands) {
            if (call.command != task.name) continue;
            auto shared_call = std::make_shared<Invocation>(std::move(call));
            app.spawn([state, &app, body = task.body, shared_call] { body(*state, app, *shared_call); });
            return true;
        }
        return false;
    };
}

}  // namespace zarvi::app
