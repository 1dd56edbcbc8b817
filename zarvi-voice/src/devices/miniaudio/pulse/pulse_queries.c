/* Our own questions on miniaudio's PulseAudio connection (see
   pulse_queries.h). */
#include "devices/miniaudio/pulse/pulse_queries.h"

#include <pulse/pulseaudio.h>
#include <string.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <miniaudio.h>
#pragma GCC diagnostic pop

#include "devices/miniaudio/pulse/pulse_guards.h"

/* Turns the loop until every operation is done, within the deadline. An
   operation cancelled because the connection failed meanwhile (the server
   went away) is a failure, not an answer. */
static int wait_for(void* loop, pa_operation** operations, int count) {
    int result = MA_SUCCESS;
    for (int i = 0; i < count && result == MA_SUCCESS; ++i) {
        if (operations[i] == NULL) result = MA_ERROR;
        while (result == MA_SUCCESS && pa_operation_get_state(operations[i]) == PA_OPERATION_RUNNING) {
            result = zma_pulse_turn_within_deadline(loop);
        }
        if (result == MA_SUCCESS && pa_operation_get_state(operations[i]) != PA_OPERATION_DONE) result = MA_ERROR;
    }
    for (int i = 0; i < count; ++i) {
        if (operations[i] != NULL) pa_operation_unref(operations[i]);
    }
    return result;
}

zma_format zma_pulse_format(int format) {
    switch ((pa_sample_format_t)format) {
    case PA_SAMPLE_U8:
        return ZMA_FORMAT_U8;
    case PA_SAMPLE_S16NE:
        return ZMA_FORMAT_S16;
    case PA_SAMPLE_S24NE:
        return ZMA_FORMAT_S24;
    case PA_SAMPLE_S32NE:
        return ZMA_FORMAT_S32;
    case PA_SAMPLE_FLOAT32NE:
        return ZMA_FORMAT_F32;
    default:
        return ZMA_FORMAT_ANY;
    }
}

static zma_native_format native_of(const pa_sample_spec* spec) {
    zma_native_format native = {zma_pulse_format(spec->format), spec->channels, spec->rate};
    return native;
}

/* At most ZMA_NAME_BYTES - 1 bytes of `name`, ended, as miniaudio's own
   listing copies names and ids. */
static void copy_name(char* out, const char* name) {
    out[0] = '\0';
    if (name != NULL) strncat(out, name, ZMA_NAME_BYTES - 1);
}

int zma_pulse_read_defaults(const struct pa_server_info* info, zma_pulse_defaults* out) {
    copy_name(out->sink, NULL);
    copy_name(out->source, NULL);
    if (info == NULL) return 0;
    copy_name(out->sink, info->default_sink_name);
    copy_name(out->source, info->default_source_name);
    return 1;
}

static int is_default(const zma_pulse_defaults* defaults, zma_direction direction, const char* name) {
    const char* default_name = direction == ZMA_PLAYBACK ? defaults->sink : defaults->source;
    return name != NULL && default_name[0] != '\0' && strcmp(name, default_name) == 0;
}

void zma_pulse_entry(const zma_pulse_defaults* defaults, const char* server_name, const char* description,
                     zma_direction direction, int is_monitor, const zma_native_format* native,
                     zma_device_entry* out) {
    /* The id is miniaudio's PulseAudio id, the server name (checked in
       miniaudio_pulse.c), so that a device listed here opens there. */
    memset(out, 0, sizeof *out);
    copy_name((char*)out->id.bytes, server_name);
    copy_name(out->name, description);
    out->direction = direction;
    out->is_default = is_default(defaults, direction, server_name);
    out->is_monitor = is_monitor ? 1 : 0;
    if (native != NULL) {
        out->has_native = 1;
        out->native = *native;
    }
}

typedef struct {
    zma_list_proc each;
    void* user;
    zma_pulse_defaults defaults;
    /* The server answered a question with an error: the list is not whole. */
    int failed;
} listing;

static void on_server(pa_context* context, const pa_server_info* info, void* user) {
    listing* state = (listing*)user;
    (void)context;
    if (!zma_pulse_read_defaults(info, &state->defaults)) state->failed = 1;
}

/* One device of a listing, handed on as an entry. */
static void report(listing* state, const char* name, const char* description, const pa_sample_spec* spec,
                   zma_direction direction, int is_monitor) {
    const zma_native_format native = native_of(spec);
    zma_device_entry entry;
    zma_pulse_entry(&state->defaults, name, description, direction, is_monitor, &native, &entry);
    state->each(state->user, &entry);
}

/* A negative end is an error answer in place of the list (or the rest of
   it): the listing fails rather than give fewer devices than there are. */
static void on_sink(pa_context* context, const pa_sink_info* info, int end, void* user) {
    listing* state = (listing*)user;
    if (end < 0) state->failed = 1;
    if (end != 0 || info == NULL) return;
    report(state, info->name, info->description, &info->sample_spec, ZMA_PLAYBACK, 0);
    (void)context;
}

static void on_source(pa_context* context, const pa_source_info* info, int end, void* user) {
    listing* state = (listing*)user;
    if (end < 0) state->failed = 1;
    if (end != 0 || info == NULL) return;
    report(state, info->name, info->description, &info->sample_spec, ZMA_CAPTURE,
           info->monitor_of_sink != PA_INVALID_INDEX);
    (void)context;
}

int zma_pulse_list(void* connection, void* main_loop, zma_list_proc each, void* user) {
    pa_context* context = (pa_context*)connection;
    listing state = {each, user, {"", ""}, 0};
    /* Answered in order: the defaults are known before the first entry. */
    pa_operation* operations[] = {
        pa_context_get_server_info(context, on_server, &state),
        pa_context_get_sink_info_list(context, on_sink, &state),
        pa_context_get_source_info_list(context, on_source, &state),
    };
    const int result = wait_for(main_loop, operations, (int)(sizeof operations / sizeof operations[0]));
    if (result == MA_SUCCESS && state.failed) return MA_ERROR;
    return result;
}

typedef struct {
    zma_native_format* out;
    int found;
    /* An error answer other than "no such device". */
    int failed;
} format_query;

static void on_format_error(pa_context* context, format_query* query) {
    if (pa_context_errno(context) != PA_ERR_NOENTITY) query->failed = 1;
}

static void on_sink_format(pa_context* context, const pa_sink_info* info, int end, void* user) {
    format_query* query = (format_query*)user;
    if (end < 0) on_format_error(context, query);
    if (end != 0 || info == NULL) return;
    *query->out = native_of(&info->sample_spec);
    query->found = 1;
}

static void on_source_format(pa_context* context, const pa_source_info* info, int end, void* user) {
    format_query* query = (format_query*)user;
    if (end < 0) on_format_error(context, query);
    if (end != 0 || info == NULL) return;
    *query->out = native_of(&info->sample_spec);
    query->found = 1;
}

int zma_pulse_native_format(void* connection, void* main_loop, zma_direction direction, const char* server_name,
                            zma_native_format* out) {
    pa_context* context = (pa_context*)connection;
    format_query query = {out, 0, 0};
    pa_operation* operation = direction == ZMA_PLAYBACK
                                  ? pa_context_get_sink_info_by_name(context, server_name, on_sink_format, &query)
                                  : pa_context_get_source_info_by_name(context, server_name, on_source_format, &query);
    const int result = wait_for(main_loop, &operation, 1);
    if (result != MA_SUCCESS) return result;
    if (query.failed) return MA_ERROR;
    return query.found ? MA_SUCCESS : MA_NO_DEVICE;
}

/* On the thread that runs the stream's connection, once the server has
   answered the request for the stream's timing. */
static void on_timing(pa_stream* stream, int success, void* user) {
    unsigned* latency_us = (unsigned*)user;
    pa_usec_t latency = 0;
    int negative = 0;
    if (!success || pa_stream_get_latency(stream, &latency, &negative) != 0) return;
    if (negative) latency = 0;
    if (latency >= ZMA_NO_LATENCY) latency = ZMA_NO_LATENCY - 1;
    __atomic_store_n(latency_us, (unsigned)latency, __ATOMIC_RELAXED);
}

void zma_pulse_ask_latency(void* stream, unsigned* latency_us) {
    if (stream == NULL) return;
    pa_operation* asked = pa_stream_update_timing_info((pa_stream*)stream, on_timing, latency_us);
    if (asked != NULL) pa_operation_unref(asked);
}
