// The page's command arguments are read by key with the shell's readers and
// the processing reader. No arguments may fault; every reading either gives
// a value of the kind asked for, equal to what the arguments hold, or the
// shell's rejection text for that key and command (the missing-key text
// exactly when the key is absent).
#include <cstdlib>
#include <string>
#include <string_view>

#include "zarvi/app/settings.hpp"
#include "zarvi/shell/args.hpp"

namespace {

using namespace zarvi;
using shell::Json;

enum class Kind { Bool, U64, String, Processing };
enum class Need { Required, Optional };

struct Argument {
    const char* command;
    const char* key;
    Kind kind;
    Need need;
};

constexpr Argument kArguments[] = {
    {"connect", "server", Kind::String, Need::Required},
    {"connect", "name", Kind::String, Need::Required},
    {"join_voice", "roomId", Kind::U64, Need::Required},
    {"set_voice_state", "muted", Kind::Bool, Need::Required},
    {"set_voice_state", "deafened", Kind::Bool, Need::Required},
    {"set_audio_devices", "input", Kind::String, Need::Optional},
    {"set_audio_devices", "output", Kind::String, Need::Optional},
    {"set_audio_processing", "processing", Kind::Processing, Need::Required},
};

// What a reading must give back for the value found.
bool same(const Json& found, bool value) { return found.is_boolean() && found.get<bool>() == value; }
bool same(const Json& found, std::uint64_t value) {
    return found.is_number_unsigned() && found.get<std::uint64_t>() == value;
}
bool same(const Json& found, const std::string& value) {
    return found.is_string() && found.get_ref<const std::string&>() == value;
}
bool same(const Json& found, const app::Processing&) {
    return (found.is_array() && found.size() == 3) || found.is_object();
}

template <class Result>
void check(const shell::Invocation& call, const Argument& argument, const Result& read) {
    const Json* found = shell::find_arg(call, argument.key);
    if (!read) {
        const std::string prefix = shell::invalid_args(argument.key, argument.command, "");
        if (!read.error().starts_with(prefix)) std::abort();
        const bool missing = read.error() == shell::invalid_args(argument.key, argument.command,
                                                                 shell::missing_key(argument.command, argument.key));
        if (missing != (found == nullptr)) std::abort();
        return;
    }
    if constexpr (requires { read->has_value(); }) {
        if (!read->has_value()) {
            if (found != nullptr && !found->is_null()) std::abort();
            return;
        }
        if (found == nullptr || !same(*found, **read)) std::abort();
    } else {
        if (found == nullptr || !same(*found, *read)) std::abort();
    }
}

template <class Reader>
void read_and_check(const shell::Invocation& call, const Argument& argument, Reader reader) {
    if (argument.need == Need::Required) {
        check(call, argument, shell::required_arg(call, argument.key, reader));
    } else {
        check(call, argument, shell::optional_arg(call, argument.key, reader));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // One invocation for all: copying a deeply nested value would recurse.
    shell::Invocation call{"", Json::parse(input, nullptr, false), shell::Reply([](shell::Reply::Answer) {})};
    for (const auto& argument : kArguments) {
        call.command = argument.command;
        switch (argument.kind) {
        case Kind::Bool:
            read_and_check(call, argument, shell::read_bool);
            break;
        case Kind::U64:
            read_and_check(call, argument, shell::read_u64);
            break;
        case Kind::String:
            read_and_check(call, argument, shell::read_string);
            break;
        case Kind::Processing:
            read_and_check(call, argument, app::read_processing);
            break;
        }
    }
    return 0;
}
