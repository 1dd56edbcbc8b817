#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "zarvi/app/settings.hpp"
#include "zarvi/base/channel.hpp"
#include "zarvi/base/error.hpp"

namespace zarvi::app {

// The worker's answer to one command: success or its error chain.
using CommandReply = base::Result<void>;
using ReplyTo = base::ReplySender<CommandReply>;

struct JoinVoice {
    std::uint64_t room_id = 0;
    ReplyTo reply_to;
};
struct LeaveVoice {
    ReplyTo reply_to;
};
struct SetVoiceState {
    bool muted = false;
    bool deafened = false;
    ReplyTo reply_to;
};
struct SetAudioDevices {
    std::optional<std::string> input;
    std::optional<std::string> output;
    ReplyTo reply_to;
};
struct SetAudioProcessing {
    Processing processing;
    ReplyTo reply_to;
};

// A request from a command task to the session worker.
using SessionCommand = std::variant<JoinVoice, LeaveVoice, SetVoiceState, SetAudioDevices, SetAudioProcessing>;
using CommandSender = base::Sender<SessionCommand>;
using CommandReceiver = base::Receiver<SessionCommand>;

// Each forward sends its command with a fresh reply channel and waits,
// without a time limit, for the worker's reply. A worker that is gone, before
// or after the send, gives "not connected".
CommandReply forward_join_voice(CommandSender sender, std::uint64_t room_id);
CommandReply forward_leave_voice(CommandSender sender);
CommandReply forward_voice_state(CommandSender sender, bool muted, bool deafened);
CommandReply forward_audio_devices(CommandSender sender, std::optional<std::string> input,
                                   std::optional<std::string> output);
CommandReply forward_processing(CommandSender sender, Processing processing);

base::Error not_connected_error();

}  // namespace zarvi::app
