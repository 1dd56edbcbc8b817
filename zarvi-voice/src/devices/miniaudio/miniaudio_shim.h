/* A narrow C interface over miniaudio, so that its large header is compiled
   in one translation unit only (miniaudio_shim.c). Device ids are copied
   around as opaque bytes. Context calls share one server connection and are
   not safe to make from two threads at once: the caller serialises them. On
   PulseAudio every call that waits for the server gives up after
   ZMA_SERVER_REPLY_LIMIT_MS (pulse/pulse_guards.h) with a timeout result. */
#ifndef ZARVI_VOICE_MINIAUDIO_SHIM_H
#define ZARVI_VOICE_MINIAUDIO_SHIM_H

#include "devices/miniaudio/zma_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zma_context zma_context;
typedef struct zma_device zma_device;

/* Called on the device thread with interleaved samples: `input` for capture,
   `output` for playback. */
typedef void (*zma_data_proc)(void* user, void* output, const void* input, unsigned frames);

/* Every int result is 0 on success, else a code for zma_result_text. */
const char* zma_result_text(int result);
/* Nonzero for the result of a call that the sound server did not answer in
   time; the context is then lost (zma_context_connection_lost). */
int zma_result_is_timeout(int result);

/* Until zma_wait_limit_end, the calls that the calling thread makes wait for
   the sound server at most `budget_us` from now, all together (a stream
   started meanwhile too): several calls share one time limit. */
void zma_wait_limit_begin(long long budget_us);
void zma_wait_limit_end(void);

/* For tests: `hook` runs on the calling thread before each query of one
   device by name (null: none), so that a test can stop the server there. */
void zma_set_device_query_hook(void (*hook)(void));

/* `backend` is ZMA_ANY_BACKEND or what zma_context_backend gave for an
   earlier context, so that a new context reaches the same kind of server. */
int zma_context_create(const char* application_name, int backend, zma_context** out);
void zma_context_destroy(zma_context* context);
int zma_context_backend(const zma_context* context);
/* Nonzero once the context's connection to its sound server is gone (the
   server stopped or restarted); the context then stays unusable. Backends
   without a server connection are never lost. */
int zma_context_connection_lost(zma_context* context);

int zma_context_list(zma_context* context, zma_list_proc each, void* user);
/* Nonzero when the context talks to a PulseAudio server (or pipewire-pulse). */
int zma_context_is_pulse(const zma_context* context);
/* A null id asks about the system default device of the direction. */
int zma_context_native_format(zma_context* context, zma_direction direction, const zma_device_id* id,
                              zma_native_format* out);

/* The names of the device threads that run a stream's data callbacks. */
#define ZMA_CAPTURE_THREAD "zarvi-capture"
#define ZMA_PLAYBACK_THREAD "zarvi-playback"

/* A stopped device with a buffer of `period_frames` frames (0: the backend's
   default size); capture callbacks carry exactly that many, playback
   callbacks as many as the server asks for. A null id opens the system
   default and follows it when it changes. */
int zma_device_create(zma_context* context, zma_direction direction, const zma_device_id* id, zma_format format,
                      unsigned channels, unsigned sample_rate, unsigned period_frames, zma_data_proc data, void* user,
                      zma_device** out);
/* Waits for the server within the caller's deadline (zma_wait_limit_begin),
   though the device thread does the waiting. */
int zma_device_start(zma_device* device);
/* The period the backend granted, in frames at the device's rate; 0 when the
   backend reports none. */
unsigned zma_device_granted_frames(const zma_device* device);
/* The latency the sound server last reported for the running stream, in
   microseconds: from a sample written to its playing, or from its capture to
   its delivery. Read from any thread; each reading asks the server for a
   fresh one, which a later reading gives. ZMA_NO_LATENCY on backends that
   report none, and until the server has answered. */
unsigned zma_device_latency_us(zma_device* device);
/* Stops the device before releasing it: a device whose endpoint vanished
   would otherwise hang the release. Waits for no answer of the server: the
   stream may be dead, its server stopped. */
void zma_device_destroy(zma_device* device);

#ifdef __cplusplus
}
#endif

#endif
