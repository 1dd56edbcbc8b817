/* miniaudio's implementation and our narrow interface over it. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* pthread_setname_np */
#endif
#define MA_ENABLE_ONLY_SPECIFIC_BACKENDS
#define MA_ENABLE_PULSEAUDIO
#define MA_ENABLE_ALSA
#define MA_ENABLE_WASAPI
#define MA_NO_DECODING
#define MA_NO_ENCODING
#define MA_NO_GENERATION
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_NODE_GRAPH
#define MA_NO_ENGINE
#define MINIAUDIO_IMPLEMENTATION

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <miniaudio.h>
#pragma GCC diagnostic pop

#include <stdlib.h>
#include <string.h>
#ifdef __linux__
#include <pthread.h>
#endif

#include "devices/miniaudio/miniaudio_shim.h"

#include "devices/miniaudio/pulse/miniaudio_pulse.h"
#include "devices/miniaudio/pulse/pulse_guards.h"
#include "devices/miniaudio/pulse/pulse_queries.h"

_Static_assert(sizeof(ma_device_id) <= ZMA_DEVICE_ID_BYTES, "a device id must fit its opaque copy");
_Static_assert(sizeof(((ma_device_info*)0)->name) == ZMA_NAME_BYTES, "device names must fit");

struct zma_context {
    ma_context context;
};

struct zma_device {
    ma_device device;
    zma_data_proc data;
    void* user;
    /* The sound server's latency of the stream in microseconds, read on the
       device thread; ZMA_NO_LATENCY until the server has reported one. */
    unsigned latency_us;
    /* Set by a reading of the latency, for the device thread to refresh it. */
    int latency_wanted;
    /* Set once it is being released; read by its device thread. */
    atomic_int releasing;
    /* Set by the starting thread for the device thread, which waits. */
    zma_pulse_start_wait start;
};

static ma_device_type device_type(zma_direction direction) {
    return direction == ZMA_CAPTURE ? ma_device_type_capture : ma_device_type_playback;
}

static zma_format from_ma_format(ma_format format) {
    switch (format) {
    case ma_format_u8:
        return ZMA_FORMAT_U8;
    case ma_format_s16:
        return ZMA_FORMAT_S16;
    case ma_format_s24:
        return ZMA_FORMAT_S24;
    case ma_format_s32:
        return ZMA_FORMAT_S32;
    case ma_format_f32:
        return ZMA_FORMAT_F32;
    default:
        return ZMA_FORMAT_ANY;
    }
}

static ma_format to_ma_format(zma_format format) {
    switch (format) {
    case ZMA_FORMAT_U8:
        return ma_format_u8;
    case ZMA_FORMAT_S16:
        return ma_format_s16;
    case ZMA_FORMAT_S24:
        return ma_format_s24;
    case ZMA_FORMAT_S32:
        return ma_format_s32;
    case ZMA_FORMAT_F32:
        return ma_format_f32;
    default:
        return ma_format_unknown;
    }
}

/* Copies keep the ids aligned whatever the caller's storage. */
static ma_device_id* load_id(const zma_device_id* id, ma_device_id* storage) {
    if (id == NULL) return NULL;
    memcpy(storage, id->bytes, sizeof *storage);
    return storage;
}

const char* zma_result_text(int result) { return ma_result_description((ma_result)result); }

int zma_result_is_timeout(int result) { return result == MA_TIMEOUT; }

/* A capture stream's server-side buffer, in periods of the stream. The server
   hands the stream each period as it fills (so the latency stays one period),
   but holds this many when the capture thread is late; with fewer it drops
   audio (PulseAudio's default of a few periods is 40 ms at 10 ms periods). */
#define CAPTURE_SERVER_PERIODS 30

#ifdef MA_HAS_PULSEAUDIO
static zma_pulse_start_wait* start_wait_of(ma_device* device) { return &((zma_device*)device->pUserData)->start; }

static void take_over_server_calls(ma_context* context) { zma_pulse_take_over(context, start_wait_of); }

static int is_pulse(const ma_context* context) { return context->backend == ma_backend_pulseaudio; }

static void release_left_behind(ma_device* device) {
    const zma_pulse_handles handles = zma_pulse_handles_of(device->pContext, device);
    zma_pulse_release_left_behind(handles.connection, handles.main_loop);
}

/* After a failed wait, answers may still be on their way to callers that
   are gone: the connection goes, and the context with it. */
static void abandon_after(ma_context* context, int result) {
    if (result == MA_TIMEOUT || result == MA_ERROR) zma_pulse_abandon(zma_pulse_handles_of(context, NULL).connection);
}
#else
static void take_over_server_calls(ma_context* context) { (void)context; }
static int is_pulse(const ma_context* context) {
    (void)context;
    return 0;
}
static void abandon_after(ma_context* context, int result) {
    (void)context;
    (void)result;
}
static void release_left_behind(ma_device* device) { (void)device; }
#endif

void zma_wait_limit_begin(long long budget_us) { zma_pulse_limit_begin(budget_us); }

void zma_wait_limit_end(void) { zma_pulse_limit_end(); }

void zma_set_device_query_hook(void (*hook)(void)) { zma_pulse_set_query_hook(hook); }

int zma_context_create(const char* application_name, int backend, zma_context** out) {
    zma_context* context = (zma_context*)calloc(1, sizeof *context);
    if (context == NULL) return MA_OUT_OF_MEMORY;
    ma_context_config config = ma_context_config_init();
    config.pulse.pApplicationName = application_name;
    const ma_backend only = (ma_backend)backend;
    /* The library's own connection wait runs before its calls can be
       wrapped: a server that takes no new connection in time is found out
       first. */
    if (zma_pulse_frozen(application_name, backend)) {
        free(context);
        return MA_TIMEOUT;
    }
    const ma_result result = backend == ZMA_ANY_BACKEND ? ma_context_init(NULL, 0, &config, &context->context)
                                                        : ma_context_init(&only, 1, &config, &context->context);
    if (result != MA_SUCCESS) {
        free(context);
        return result;
    }
    take_over_server_calls(&context->context);
    *out = context;
    return MA_SUCCESS;
}

void zma_context_destroy(zma_context* context) {
    ma_context_uninit(&context->context);
    free(context);
}

int zma_context_backend(const zma_context* context) { return (int)context->context.backend; }

int zma_context_connection_lost(zma_context* context) {
#ifdef MA_HAS_PULSEAUDIO
    if (!is_pulse(&context->context)) return 0;
    const zma_pulse_handles handles = zma_pulse_handles_of(&context->context, NULL);
    return zma_pulse_connection_lost(handles.connection, handles.main_loop);
#else
    (void)context;
    return 0;
#endif
}

typedef struct {
    zma_list_proc each;
    void* user;
} list_state;

static void fill_entry(const ma_device_info* info, zma_direction direction, zma_device_entry* out) {
    memset(out, 0, sizeof *out);
    memcpy(out->id.bytes, &info->id, sizeof info->id);
    memcpy(out->name, info->name, sizeof out->name);
    out->name[sizeof out->name - 1] = '\0';
    out->direction = direction;
    out->is_default = info->isDefault ? 1 : 0;
}

static ma_bool32 on_listed(ma_context* context, ma_device_type type, const ma_device_info* info, void* user) {
    const list_state* state = (const list_state*)user;
    zma_device_entry entry;
    fill_entry(info, type == ma_device_type_capture ? ZMA_CAPTURE : ZMA_PLAYBACK, &entry);
    state->each(state->user, &entry);
    (void)context;
    return MA_TRUE;
}

int zma_context_list(zma_context* context, zma_list_proc each, void* user) {
    ma_context* ma = &context->context;
    if (is_pulse(ma)) {
        const zma_pulse_handles handles = zma_pulse_handles_of(ma, NULL);
        zma_pulse_deadline_begin();
        const int result = zma_pulse_list(handles.connection, handles.main_loop, each, user);
        zma_pulse_deadline_end();
        abandon_after(ma, result);
        return result;
    }
    list_state state = {each, user};
    return ma_context_enumerate_devices(ma, on_listed, &state);
}

int zma_context_is_pulse(const zma_context* context) {
    return context->context.backend == ma_backend_pulseaudio ? 1 : 0;
}

int zma_context_native_format(zma_context* context, zma_direction direction, const zma_device_id* id,
                              zma_native_format* out) {
    ma_context* ma = &context->context;
    ma_device_id storage;
    const ma_device_id* device = load_id(id, &storage);
    if (is_pulse(ma)) {
        /* Asked ourselves: miniaudio's query reads past an error answer. */
        const zma_pulse_handles handles = zma_pulse_handles_of(ma, NULL);
        zma_pulse_deadline_begin();
        const int result = zma_pulse_native_format(handles.connection, handles.main_loop, direction,
                                                   device != NULL ? device->pulse : NULL, out);
        zma_pulse_deadline_end();
        abandon_after(ma, result);
        return result;
    }
    ma_device_info info;
    const ma_result result = ma_context_get_device_info(ma, device_type(direction), device, &info);
    if (result != MA_SUCCESS) return result;
    if (info.nativeDataFormatCount == 0) return MA_FORMAT_NOT_SUPPORTED;
    out->format = from_ma_format(info.nativeDataFormats[0].format);
    out->channels = info.nativeDataFormats[0].channels;
    out->sample_rate = info.nativeDataFormats[0].sampleRate;
    return MA_SUCCESS;
}

/* miniaudio starts the device thread inside ma_device_init, and a new thread
   takes the name of the one that starts it: under the caller's name, a
   device thread's time would count as the caller's. */
typedef struct {
    char caller[16];
} thread_name;

static void name_threads_started_now(zma_direction direction, thread_name* saved) {
#ifdef __linux__
    saved->caller[0] = '\0';
    pthread_getname_np(pthread_self(), saved->caller, sizeof saved->caller);
    pthread_setname_np(pthread_self(), direction == ZMA_CAPTURE ? ZMA_CAPTURE_THREAD : ZMA_PLAYBACK_THREAD);
#else
    (void)direction;
    (void)saved;
#endif
}

static void restore_thread_name(const thread_name* saved) {
#ifdef __linux__
    if (saved->caller[0] != '\0') pthread_setname_np(pthread_self(), saved->caller);
#else
    (void)saved;
#endif
}

/* The server sends the stream's timing only when asked, and the device
   thread asks only when the latency was read since (the echo delay hint, a
   few times a second): timing sent on its own would wake both sides for
   nothing most of the time. */
static void ask_timing_if_wanted(zma_device* owner) {
    if (!__atomic_exchange_n(&owner->latency_wanted, 0, __ATOMIC_RELAXED)) return;
#ifdef MA_HAS_PULSEAUDIO
    zma_pulse_ask_latency(zma_pulse_handles_of(owner->device.pContext, &owner->device).stream, &owner->latency_us);
#endif
}

/* The device thread tells the deadlines which stream it serves. */
static void on_notification(const ma_device_notification* notification) {
    if (notification->type != ma_device_notification_type_started) return;
    zma_pulse_thread_serves(&((zma_device*)notification->pDevice->pUserData)->releasing);
}

static void on_data(ma_device* device, void* output, const void* input, ma_uint32 frames) {
    zma_device* owner = (zma_device*)device->pUserData;
    ask_timing_if_wanted(owner);
    owner->data(owner->user, output, input, frames);
}

int zma_device_create(zma_context* context, zma_direction direction, const zma_device_id* id, zma_format format,
                      unsigned channels, unsigned sample_rate, unsigned period_frames, zma_data_proc data, void* user,
                      zma_device** out) {
    zma_device* owner = (zma_device*)calloc(1, sizeof *owner);
    if (owner == NULL) return MA_OUT_OF_MEMORY;
    owner->data = data;
    owner->user = user;
    owner->latency_us = ZMA_NO_LATENCY;

    ma_device_id storage;
    ma_device_config config = ma_device_config_init(device_type(direction));
    if (direction == ZMA_CAPTURE) {
        config.capture.pDeviceID = load_id(id, &storage);
        config.capture.format = to_ma_format(format);
        config.capture.channels = channels;
    } else {
        config.playback.pDeviceID = load_id(id, &storage);
        config.playback.format = to_ma_format(format);
        config.playback.channels = channels;
        /* The server asks for small pieces of its 10 ms buffer: handing each
           over as asked keeps miniaudio from holding a rendered period back
           in a buffer of its own, up to 10 ms more delay. */
        config.noFixedSizedCallback = MA_TRUE;
    }
    config.sampleRate = sample_rate;
    config.periodSizeInFrames = period_frames;
    if (direction == ZMA_CAPTURE) config.periods = CAPTURE_SERVER_PERIODS;
    /* Float output goes to the device exactly as the callback wrote it. */
    config.noClip = MA_TRUE;
    config.dataCallback = on_data;
    config.notificationCallback = on_notification;
    config.pUserData = owner;

    thread_name caller;
    name_threads_started_now(direction, &caller);
    zma_pulse_deadline_begin();
    zma_pulse_forget_frees();
    ma_result result = ma_device_init(&context->context, &config, &owner->device);
    const int late = zma_pulse_deadline_end();
    restore_thread_name(&caller);
    /* miniaudio carries on past a query that ran out of time (the device's
       name, asked last), so a device may be built after its deadline: it is
       torn down like any other. It never started, so its release waits for
       nothing, and its thread ends at once. */
    if (result == MA_SUCCESS && late) {
        ma_device_uninit(&owner->device);
        result = MA_TIMEOUT;
    } else if (result != MA_SUCCESS) {
        release_left_behind(&owner->device);
        if (late) result = MA_TIMEOUT;
    }
    if (result != MA_SUCCESS) {
        /* The device's queries ran on the context's connection. */
        if (is_pulse(&context->context)) abandon_after(&context->context, result == MA_TIMEOUT ? MA_TIMEOUT : 0);
        free(owner);
        return result;
    }
    *out = owner;
    return MA_SUCCESS;
}

int zma_device_start(zma_device* device) {
    device->start.deadline_us = zma_pulse_deadline_of_next_call();
    device->start.late = 0;
    const ma_result result = ma_device_start(&device->device);
    /* The device thread's start result is read after it signalled the start. */
    return result != MA_SUCCESS && device->start.late ? MA_TIMEOUT : result;
}

unsigned zma_device_granted_frames(const zma_device* device) {
    const ma_device* ma = &device->device;
    const ma_uint32 frames = ma->type == ma_device_type_capture ? ma->capture.internalPeriodSizeInFrames
                                                                : ma->playback.internalPeriodSizeInFrames;
    const ma_uint32 rate =
        ma->type == ma_device_type_capture ? ma->capture.internalSampleRate : ma->playback.internalSampleRate;
    if (rate == 0 || rate == ma->sampleRate) return frames;
    /* The backend runs at its own rate; the stream's frames are at ours. */
    return (unsigned)(((ma_uint64)frames * ma->sampleRate) / rate);
}

unsigned zma_device_latency_us(zma_device* device) {
    __atomic_store_n(&device->latency_wanted, 1, __ATOMIC_RELAXED);
    return __atomic_load_n(&device->latency_us, __ATOMIC_RELAXED);
}

void zma_device_destroy(zma_device* device) {
    atomic_store(&device->releasing, 1);
    ma_device_stop(&device->device);
    ma_device_uninit(&device->device);
    free(device);
}
