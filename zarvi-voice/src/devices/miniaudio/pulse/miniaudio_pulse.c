/* Every use of miniaudio's private PulseAudio members (see
   miniaudio_pulse.h). They are the same whatever backends the
   implementation (miniaudio_shim.c) was built with: the structures depend
   on the platform only. */
#include "devices/miniaudio/pulse/miniaudio_pulse.h"

#include <pulse/pulseaudio.h>
#include <stddef.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <miniaudio.h>
#pragma GCC diagnostic pop

#include "devices/miniaudio/pulse/pulse_guards.h"
#include "devices/miniaudio/zma_types.h"

/* The members used here, their meaning and the calls replaced were read in
   this version; scripts/install-deps installs it on every release. */
#if MA_VERSION_MAJOR != 0 || MA_VERSION_MINOR != 11 || MA_VERSION_REVISION != 25
#error "miniaudio_pulse.c was written for miniaudio 0.11.25: check its use of the library's PulseAudio members and calls against this version before changing the version here and in scripts/install-deps"
#endif

/* A listed device's id is its server name (pulse_queries.c writes it). */
_Static_assert(offsetof(ma_device_id, pulse) == 0 && sizeof(((ma_device_id*)0)->pulse) <= ZMA_DEVICE_ID_BYTES,
               "a PulseAudio device id must be its server name");

/* For a device whose sample format it does not know (s24-32, for one),
   miniaudio asks PulseAudio for float but with PA_STREAM_FIX_FORMAT, which
   makes the stream take the device's format after all, and then refuses
   the stream. Without the flag the server converts to float, as asked; the
   flag is set in no other case. These wrap the library's own calls. The
   request size of playback stays the server's: a smaller one would make its
   sink run in smaller pieces, waking the server more often than the stream. */
typedef int (*connect_record_proc)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t);
typedef int (*connect_playback_proc)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t,
                                     const pa_cvolume*, pa_stream*);
static ma_proc pulse_connect_record;
static ma_proc pulse_connect_playback;

static pa_stream_flags_t as_asked(pa_stream_flags_t flags) {
    return (pa_stream_flags_t)(flags & ~PA_STREAM_FIX_FORMAT);
}

static int connect_record_as_asked(pa_stream* stream, const char* device, const pa_buffer_attr* attr,
                                   pa_stream_flags_t flags) {
    const connect_record_proc connect = (connect_record_proc)__atomic_load_n(&pulse_connect_record, __ATOMIC_ACQUIRE);
    return connect(stream, device, attr, as_asked(flags));
}

static int connect_playback_as_asked(pa_stream* stream, const char* device, const pa_buffer_attr* attr,
                                     pa_stream_flags_t flags, const pa_cvolume* volume, pa_stream* sync) {
    const connect_playback_proc connect =
        (connect_playback_proc)__atomic_load_n(&pulse_connect_playback, __ATOMIC_ACQUIRE);
    /* Without pre-buffering the server keeps playing through an underrun and
       drops what comes late, so that every sample plays at its own time:
       with it, playback would wait for a full buffer and the echo path would
       grow by each gap. The stream still starts at its uncorking. */
    pa_buffer_attr own = *attr;
    own.prebuf = 0;
    return connect(stream, device, &own, as_asked(flags), volume, sync);
}

static ma_result (*_Atomic pulse_device_start)(ma_device* device);
static zma_pulse_start_wait* (*_Atomic start_wait_of_device)(ma_device* device);

/* On the device thread: the start's wait for the server (the stream's cork)
   ends when the starting thread's would have. */
static ma_result start_within_deadline(ma_device* device) {
    zma_pulse_start_wait* wait = start_wait_of_device(device);
    zma_pulse_deadline_begin_at(wait->deadline_us);
    const ma_result result = pulse_device_start(device);
    wait->late = zma_pulse_deadline_end();
    return result;
}

void zma_pulse_take_over(ma_context* context, zma_pulse_start_wait_of start_wait_of) {
    if (context->backend != ma_backend_pulseaudio) return;
    /* Every context loads the same library and has the same backend's
       calls, so what is kept of them is the same for all. */
    __atomic_store_n(&pulse_connect_record, context->pulse.pa_stream_connect_record, __ATOMIC_RELEASE);
    __atomic_store_n(&pulse_connect_playback, context->pulse.pa_stream_connect_playback, __ATOMIC_RELEASE);
    context->pulse.pa_stream_connect_record = (ma_proc)connect_record_as_asked;
    context->pulse.pa_stream_connect_playback = (ma_proc)connect_playback_as_asked;

    start_wait_of_device = start_wait_of;
    pulse_device_start = context->callbacks.onDeviceStart;
    context->callbacks.onDeviceStart = start_within_deadline;
    context->pulse.pa_mainloop_iterate = (ma_proc)zma_pulse_iterate_within_deadline();
    context->pulse.pa_stream_cork = (ma_proc)zma_pulse_cork_within_deadline();
    context->pulse.pa_operation_unref = (ma_proc)zma_pulse_unref_ending_deadline();
    context->pulse.pa_mainloop_free = (ma_proc)zma_pulse_mainloop_free_noted();
    context->pulse.pa_context_get_sink_info_by_name = (ma_proc)zma_pulse_sink_info_by_name_guarded();
    context->pulse.pa_context_get_source_info_by_name = (ma_proc)zma_pulse_source_info_by_name_guarded();
}

zma_pulse_handles zma_pulse_handles_of(const ma_context* context, const ma_device* device) {
    zma_pulse_handles handles = {NULL, NULL, NULL};
    if (context == NULL || context->backend != ma_backend_pulseaudio) return handles;
    if (device == NULL) {
        handles.connection = context->pulse.pPulseContext;
        handles.main_loop = context->pulse.pMainLoop;
        return handles;
    }
    handles.connection = device->pulse.pPulseContext;
    handles.main_loop = device->pulse.pMainLoop;
    handles.stream =
        device->type == ma_device_type_capture ? device->pulse.pStreamCapture : device->pulse.pStreamPlayback;
    return handles;
}
