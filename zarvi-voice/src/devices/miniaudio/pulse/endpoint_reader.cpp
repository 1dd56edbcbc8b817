#include "devices/miniaudio/pulse/endpoint_reader.hpp"

#include <utility>

namespace zarvi::voice::devices {
namespace {

// The defaults, the list of sinks and that of sources.
constexpr int kReadOperations = 3;

template <class Info>
zma_device_entry entry_of(const zma_pulse_defaults& defaults, const Info& info, zma_direction direction,
                          bool is_monitor) {
    const zma_native_format native{.format = zma_pulse_format(info.sample_spec.format),
                                   .channels = info.sample_spec.channels,
                                   .sample_rate = info.sample_spec.rate};
    zma_device_entry entry;
    zma_pulse_entry(&defaults, info.name, info.description, direction, is_monitor ? 1 : 0, &native, &entry);
    return entry;
}

}  // namespace

bool EndpointReader::start(pa_context* context, std::uint64_t changes) {
    // Assigned whole: clang 19 takes the nested struct for one that cannot
    // be made from nothing, since the class around it uses it inline.
    reading_ = Reading{.pending = kReadOperations, .read = {.changes = changes}};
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
    Read read = std::move(reading_->read);
    reading_.reset();
    done_(std::move(read));
}

void EndpointReader::on_server(pa_context*, const pa_server_info* info, void* user) {
    auto& reader = *static_cast<EndpointReader*>(user);
    if (reader.reading_ && zma_pulse_read_defaults(info, &reader.reading_->defaults) == 0) reader.reading_->read.failed = true;
    reader.answered();
}

// A negative `end` is an error answer in place of the list (or its rest).
void EndpointReader::on_sink(pa_context*, const pa_sink_info* info, int end, void* user) {
    auto& reader = *static_cast<EndpointReader*>(user);
    if (!reader.reading_) return;
    if (end == 0 && info != nullptr) {
        reader.reading_->read.entries.push_back(entry_of(reader.reading_->defaults, *info, ZMA_PLAYBACK, false));
        return;
    }
    if (end < 0) reader.reading_->read.failed = true;
    reader.answered();
}

void EndpointReader::on_source(pa_context*, const pa_source_info* info, int end, void* user) {
    auto& reader = *static_cast<EndpointReader*>(user);
    if (!reader.reading_) return;
    if (end == 0 && info != nullptr) {
        reader.reading_->read.entries.push_back(
            entry_of(reader.reading_->defaults, *info, ZMA_CAPTURE, info->monitor_of_sink != PA_INVALID_INDEX));
        return;
    }
    if (end < 0) reader.reading_->read.failed = true;
    reader.answered();
}

}  // namespace zarvi::voice::devices
