/*
 * Serialises a StateSnapshot to compact JSON text. A small JsonWriter appends tokens to one string
 * and inserts commas itself, judging only from the last character written. The write_* helpers
 * walk rooms, members, voice and reconnect state in a fixed key order and write null for each
 * absent optional part. disconnected_snapshot gives a snapshot with only server and name set
 * beyond their defaults.
 */
#include <cstdio>

#include "zarvi/app/snapshot.hpp"

namespace zarvi::app {
namespace {

// This is only the starting reservation; the string grows past it as needed.
constexpr std::size_t kFirstCapacity = 128;

// A compact writer: a comma goes before every value or key that does not
// open a container or follow a key.
class JsonWriter {
public:
    JsonWriter() { out_.reserve(kFirstCapacity); }
    std::string take() { return std::move(out_); }

    void begin_object() { raw('{'); }
    void end_object() { out_ += '}'; }
    void begin_array() { raw('['); }
    void end_array() { out_ += ']'; }

    // The key goes through value(), so it gets a comma when it follows an earlier value. The ':'
    // after it then keeps separate() from adding a comma before the key's value.
    void key(std::string_view name) {
        value(name);
        out_ += ':';
    }
    void value(bool b) { raw(b ? "true" : "false"); }
    void value(std::uint64_t n) { raw(std::to_string(n)); }
    void value(std::string_view text) {
        separate();
        string(text);
    }
    void null() { raw("null"); }
    template <class T>
    void optional(const std::optional<T>& maybe) {
        if (maybe)
            value(*maybe);
        else
            null();
    }

private:
    template <class Text>
    void raw(const Text& text) {
        separate();
        out_ += text;
    }
    void separate() {
        // For example, after {"a":1 the last character is '1', so the next key gets a comma, but
        // nothing is added right after '{', '[' or ':'. A string value always ends in its closing
        // quote, so its contents never affect this check.
        if (!out_.empty() && out_.back() != '{' && out_.back() != '[' && out_.back() != ':') out_ += ',';
    }
    void string(std::string_view text) {
        out_ += '"';
        for (const char c : text) {
            switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[7];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
                    out_ += escaped;
                } else {
                    out_ += c;
                }
            }
        }
        out_ += '"';
    }

    std::string out_;
};

void write_member(JsonWriter& w, const MemberView& m) {
    w.begin_object();
    // The comma operator runs the key and then the value as one statement.
    w.key("key"), w.value(m.key);
    w.key("name"), w.value(m.name);
    w.key("muted"), w.value(m.muted);
    w.key("deafened"), w.value(m.deafened);
    w.key("speaking"), w.value(m.speaking);
    w.key("is_self"), w.value(m.is_self);
    w.end_object();
}

void write_room(JsonWriter& w, const RoomView& r) {
    w.begin_object();
    w.key("id"), w.value(r.id);
    w.key("name"), w.value(r.name);
    w.key("voice_enabled"), w.value(r.voice_enabled);
    w.key("members");
    w.begin_array();
    for (const auto& m : r.members) write_member(w, m);
    w.end_array();
    w.end_object();
}

void write_voice(JsonWriter& w, const VoiceView& v) {
    w.begin_object();
    w.key("room_id"), w.value(v.room_id);
    // The cast selects the uint64_t overload from among the bool, uint64_t and string_view
    // overloads of value().
    w.key("session_id"), w.value(std::uint64_t(v.session_id));
    w.key("speaking"), w.value(v.speaking);
    // Converting to optional<uint64_t> lets optional() reach the integer overload; an empty rtt
    // writes null.
    w.key("rtt_ms"), w.optional(std::optional<std::uint64_t>(v.rtt_ms));
    w.key("input_device"), w.value(v.input_device);
    w.key("output_device"), w.value(v.output_device);
    w.end_object();
}

}  // namespace

StateSnapshot disconnected_snapshot(std::string server, std::string name) {
    StateSnapshot snapshot;
    snapshot.server = std::move(server);
    snapshot.name = std::move(name);
    return snapshot;
}

std::string snapshot_to_json(const StateSnapshot& s) {
    JsonWriter w;
    w.begin_object();
    w.key("connected"), w.value(s.connected);
    w.key("server"), w.value(s.server);
    w.key("name"), w.value(s.name);
    w.key("rooms");
    w.begin_array();
    for (const auto& room : s.rooms) write_room(w, room);
    w.end_array();
    w.key("muted"), w.value(s.muted);
    w.key("deafened"), w.value(s.deafened);
    w.key("voice");
    if (s.voice)
        write_voice(w, *s.voice);
    else
        w.null();
    w.key("reconnecting");
    if (s.reconnecting) {
        w.begin_object();
        // Widened for the same overload choice as session_id.
        w.key("failures"), w.value(std::uint64_t(s.reconnecting->failures));
        w.key("reason"), w.value(s.reconnecting->reason);
        w.end_object();
    } else {
        w.null();
    }
    w.key("rejoin_room"), w.optional(s.rejoin_room);
    w.key("error"), w.optional(s.error);
    w.end_object();
    // take() moves the buffer out, so the writer is left empty.
    return w.take();
}

}  // namespace zarvi::app
