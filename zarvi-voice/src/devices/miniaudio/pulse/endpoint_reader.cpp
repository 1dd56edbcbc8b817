#include "devices/miniaudio/pulse/endpoint_reader.hpp"

#include <utility>

namespace zarvi::voice::devices {
namespace {

// The defaults, the list of sinks and that of sources.
constexpr int kReadOperations = 3;

template <class Info>
EndpointReader::Endpoint endpoint_of(const Info& info, bool is_monitor) {
    return {.server_name = info.name != nullptr ? info.name : "",
            .description = info.description != nullptr ? info.description : "",
            .is_monitor = is_monitor,
            .native = {.format = zma_pulse_format(info.sample_spec.format),
                       .channels = info.sample_spec.channels,
                       .sample_rate = info.sample_spec.rate}};
}

}  // namespace

bool EndpointReader::start(pa_context* context, std::uint64_t changes) {
    // Assigned whole: clang 19 takes the nested struct for one that cannot
    // be made from nothing, since the class around it uses it inline.
    reading_ = Reading{.changes = changes, .pending = kReadOperations};
    // Answered in order: the defaults are known before the first endpoint.
    pa_operation* operations[kReadOperations] = {
        pa_context_get_server_info(context, on_server, this),
        pa_context_get_sink_info_list(context, on_sink, this),
        pa_context_get_source_info_list(context, on_source, this),
    };
    bool sent = true;
    for (pa_operation* operation : operations) {
        if (operation == nullptr) {
            sent = false;
        } else {
            pa_operation_unref(operation);
        }
    }
    return sent;
}

// The last answer of a reading hands it on.
void EndpointReader::answered() {
    if (!reading_ || --reading_->pending > 0) return;
    Reading done = std::move(*reading_);
    reading_.reset();
    Read read{.changes = done.changes, .failed = done.failed};
    read.entries.reserve(done.sinks.size() + done.sources.size());
    auto append = [&](const std::vector<Endpoint>& endpoints, zma_direction direction) {
        for (const auto& endpoint : endpoints) {
            zma_device_entry entry;
            zma_pulse_entry(&done.defaults, endpoint.server_name.c_str(), endpoint.description.c_str(), direction,
                            endpoint.is_monitor ? 1 : 0, &endpoint.native, &entry);
            read.entries.push_back(entry);
        }
    };
    append(done.sinks, ZMA_PLAYBACK);
    append(done.sources, ZMA_CAPTURE);
    done_(std::move(read));
}

void EndpointReader::on_server(pa_context*, const pa_server_info* info, void* user) {
    auto& reader = *static_cast<EndpointReader*>(user);
    if (reader.reading_ && zma_pulse_read_defaults(info, &reader.reading_->defaults) == 0) reader.reading_->failed = true;
    reader.answered();
}

// A negative `end` is an error answer in place of the list (or its rest).
void EndpointReader::on_sink(pa_context*, const pa_sink_info* info, int end, void* user) {
    auto& reader = *static_cast<EndpointReader*>(user);
    if (!reader.reading_) return;
    if (end == 0 && info != nullptr) {
        reader.reading_->sinks.push_back(endpoint_of(*info, false));
        return;
    }
    if (end < 0) reader.reading_->failed = true;
    reader.answered();
}

void EndpointReader::on_source(pa_context*, const pa_source_info* info, int end, void* user) {
    auto& reader = *static_cast<EndpointReader*>(user);
    if (!reader.reading_) return;
    if (end == 0 && info != nullptr) {
        reader.reading_->sources.push_back(endpoint_of(*info, info->monitor_of_sink != PA_INVALID_INDEX));
        return;
    }
    if (end < 0) reader.reading_->failed = true;
    reader.answered();
}

}  // namespace zarvi::voice::devices
