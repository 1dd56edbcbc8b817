/*
 * Turns each voice request into a SessionCommand that carries a fresh reply channel, sends it to
 * the session and blocks until the session replies. A failed send and a reply channel that yields
 * nothing both become the same "not connected" error. Callers therefore cannot tell a session that
 * never took the command from one that dropped it without answering.
 */
#include "zarvi/app/session_command.hpp"

namespace zarvi::app {
namespace {

// Builds the command around a new reply channel, sends it and waits.
template <class Build>
CommandReply forward(CommandSender sender, Build build) {
    // One channel per call: the sending end travels inside the command, and the receiving end
    // stays here for recv.
    auto [reply_to, reply] = base::make_reply_channel<CommandReply>();
    if (!sender.send(build(std::move(reply_to)))) return std::unexpected(not_connected_error());
    auto answer = reply.recv();
    if (!answer) return std::unexpected(not_connected_error());
    return std::move(*answer);
}

}  // namespace

base::Error not_connected_error() { return base::Error("not connected"); }

CommandReply forward_join_voice(CommandSender sender, std::uint64_t room_id) {
    // The lambda captures by reference, which holds because forward calls it before this function
    // returns, while room_id is still alive.
    return forward(std::move(sender), [&](ReplyTo r) { return SessionCommand(JoinVoice{room_id, std::move(r)}); });
}

CommandReply forward_leave_voice(CommandSender sender) {
    return forward(std::move(sender), [&](ReplyTo r) { return SessionCommand(LeaveVoice{std::move(r)}); });
}

CommandReply forward_voice_state(CommandSender sender, bool muted, bool deafened) {
    return forward(std::move(sender), [&](ReplyTo r) {
        return SessionCommand(SetVoiceState{muted, deafened, std::move(r)});
    });
}

CommandReply forward_audio_devices(CommandSender sender, std::optional<std::string> input,
                                   std::optional<std::string> output) {
    return forward(std::move(sender), [&](ReplyTo r) {
        return SessionCommand(SetAudioDevices{std::move(input), std::move(output), std::move(r)});
    });
}

CommandReply forward_processing(CommandSender sender, Processing processing) {
    return forward(std::move(sender), [&](ReplyTo r) {
        return SessionCommand(SetAudioProcessing{processing, std::move(r)});
    });
}

}  // namespace zarvi::app
