/* Questions of ours to a PulseAudio server (pipewire-pulse too) on a
   connection that miniaudio made: the listing, one device's format, a
   stream's latency; and the one way in which both listers of the server's
   devices (the listing here and the device watch) find the defaults and
   word their entries, so that the two always agree. Waits end at the calling
   thread's deadline (pulse_guards.h); results are miniaudio's. */
#ifndef ZARVI_VOICE_PULSE_QUERIES_H
#define ZARVI_VOICE_PULSE_QUERIES_H

#include "devices/miniaudio/zma_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct pa_server_info;

/* Lists the server's sinks and sources, with whether each source is an
   output's monitor and each device's own format. Same order and ids as
   miniaudio's listing. Waits within the calling thread's deadline. A list
   the server cuts short with an error answer is MA_ERROR, never a success
   with fewer devices. */
int zma_pulse_list(void* connection, void* main_loop, zma_list_proc each, void* user);
/* The format of one sink or source by server name (null: the default);
   the answer "no such device" (one removed a moment ago) is MA_NO_DEVICE,
   any other error answer MA_ERROR. */
int zma_pulse_native_format(void* connection, void* main_loop, zma_direction direction, const char* server_name,
                            zma_native_format* out);

/* Asks the server for the latency of `stream` (a pa_stream), on the thread
   that runs its connection; the answer, in microseconds, is stored in
   `latency_us` when it comes, capped below ZMA_NO_LATENCY. */
void zma_pulse_ask_latency(void* stream, unsigned* latency_us);

/* The server's default sink and source, by server name. */
typedef struct {
    char sink[ZMA_NAME_BYTES];
    char source[ZMA_NAME_BYTES];
} zma_pulse_defaults;

/* Takes the defaults from the server's answer to pa_context_get_server_info;
   0 for an error answer (null `info`): the defaults are then unknown, which
   is not the same as none. */
int zma_pulse_read_defaults(const struct pa_server_info* info, zma_pulse_defaults* out);

/* The entry for a sink (playback) or source (capture) of that server name
   and description, as listing gives it; `native` may be null when the
   format is not known. */
void zma_pulse_entry(const zma_pulse_defaults* defaults, const char* server_name, const char* description,
                     zma_direction direction, int is_monitor, const zma_native_format* native,
                     zma_device_entry* out);

/* The sample format of a PulseAudio sample spec's format (pa_sample_format_t),
   ZMA_FORMAT_ANY for one the callbacks do not take. */
zma_format zma_pulse_format(int pulse_format);

#ifdef __cplusplus
}
#endif

#endif
