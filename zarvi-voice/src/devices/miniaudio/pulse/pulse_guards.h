/* Deadlines and guards around miniaudio's calls into a PulseAudio server
   (pipewire-pulse too). miniaudio waits for every reply by turning the main
   loop until the answer comes, and libpulse gives a server 30 s to answer,
   so a frozen server would hold each call that long. These wrappers take the
   place of a few of the library's calls in a context's table, so that a
   wait ends at the deadline of the calling thread, and so that no error
   answer reaches a callback of miniaudio's that cannot take one. Results
   are miniaudio's (MA_SUCCESS, MA_TIMEOUT, ...). */
#ifndef ZARVI_VOICE_PULSE_GUARDS_H
#define ZARVI_VOICE_PULSE_GUARDS_H

#include <stdatomic.h>

#include "devices/miniaudio/zma_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How long one call of ours waits for the server before it gives up. */
#define ZMA_SERVER_REPLY_LIMIT_MS 2000

/* The wrappers, which miniaudio_pulse.c puts in place of the context's own
   calls. */
typedef void (*zma_proc)(void);
zma_proc zma_pulse_iterate_within_deadline(void);
zma_proc zma_pulse_cork_within_deadline(void);
zma_proc zma_pulse_unref_ending_deadline(void);
/* pa_mainloop_free, noting the loop freed on the calling thread. */
zma_proc zma_pulse_mainloop_free_noted(void);
/* The by-name queries, whose error answers never reach miniaudio. */
zma_proc zma_pulse_sink_info_by_name_guarded(void);
zma_proc zma_pulse_source_info_by_name_guarded(void);

/* The calling thread's waits end ZMA_SERVER_REPLY_LIMIT_MS from now, or at
   its wait limit when that comes first, until zma_pulse_deadline_end. */
void zma_pulse_deadline_begin(void);
/* The same, ending at a deadline that zma_pulse_deadline_of_next_call gave
   another thread. */
void zma_pulse_deadline_begin_at(long long deadline_us);
/* Ends it; nonzero when a wait ran out of time meanwhile. */
int zma_pulse_deadline_end(void);
/* When a call begun now on this thread would have to end, in microseconds of
   the monotonic clock. */
long long zma_pulse_deadline_of_next_call(void);

/* Until zma_pulse_limit_end, every deadline of the calling thread ends at the
   latest `budget_us` from now: several calls share that time. */
void zma_pulse_limit_begin(long long budget_us);
void zma_pulse_limit_end(void);

/* For tests: called before each by-name query of a sink or source. */
void zma_pulse_set_query_hook(void (*hook)(void));

/* The device thread of a stream marks itself with the stream's releasing
   flag, so that stopping a stream for its release waits for nothing: it may
   be dead, and its release drops the connection anyway. */
void zma_pulse_thread_serves(const atomic_int* releasing);

/* Nonzero when a PulseAudio server takes a new connection but does not
   answer it within the deadline (it is stopped); `backend` as for
   zma_context_create. */
int zma_pulse_frozen(const char* application_name, int backend);

/* A device whose set-up failed half-way keeps the connection miniaudio
   made for it (the library frees it only when a later step fails): called
   with that connection and its loop after a failed set-up, it releases them
   unless the library freed the loop on this thread since `forget_frees`. */
void zma_pulse_forget_frees(void);
void zma_pulse_release_left_behind(void* connection, void* main_loop);

/* After a wait ran out of time: drops the connection, so that no answer that
   comes late reaches a caller that is gone; the context is then lost. */
void zma_pulse_abandon(void* connection);

/* One blocking turn of `main_loop` (a pa_mainloop) that ends at the calling
   thread's deadline: MA_SUCCESS, MA_TIMEOUT once the deadline has passed,
   MA_ERROR when the loop fails. */
int zma_pulse_turn_within_deadline(void* main_loop);

/* Nonzero once `connection` (a pa_context run by `main_loop`) is gone: the
   server stopped or restarted. Takes in what the server last said (its
   hang-up) first, without waiting. */
int zma_pulse_connection_lost(void* connection, void* main_loop);

#ifdef __cplusplus
}
#endif

#endif
