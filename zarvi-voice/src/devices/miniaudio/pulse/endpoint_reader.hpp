#pragma once

// One reading at a time of a PulseAudio server's sinks and sources, for the
// device watch: the same questions and the same entries as the blocking
// listing (pulse_queries.h), asked without waiting for the answers.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "devices/miniaudio/pulse/pulse_queries.h"

namespace zarvi::voice::devices {

class EndpointReader {
public:
    struct Read {
        // The count of changes the reading was started after.
        std::uint64_t changes = 0;
        // The server answered a question of it with an error: what came is
        // not the whole list.
        bool failed = false;
        // Sinks first, then sources, as listing gives them.
        std::vector<zma_device_entry> entries;
    };
    using Done = std::function<void(Read)>;

    // `done` gets each reading once all of its answers are in, on the
    // thread that runs the connection.
    explicit EndpointReader(Done done) : done_(std::move(done)) {}

    // Sends the questions of a reading started after the `changes`-th
    // change; false when one of them could not be sent.
    bool start(pa_context* context, std::uint64_t changes);
    bool busy() const { return reading_.has_value(); }
    // Forgets the reading under way: its answers, if any come, are dropped.
    void cancel() { reading_.reset(); }

private:
    struct Reading {
        int pending = 0;
        // The server's answers come in the order of the questions: the
        // defaults are known before the first sink, the sinks before the
        // first source, so each entry is made as its answer comes.
        zma_pulse_defaults defaults{};
        Read read;
    };

    void answered();
    static void on_server(pa_context* context, const pa_server_info* info, void* user);
    static void on_sink(pa_context* context, const pa_sink_info* info, int end, void* user);
    static void on_source(pa_context* context, const pa_source_info* info, int end, void* user);

    Done done_;
    std::optional<Reading> reading_;
};

}  // namespace zarvi::voice::devices
