/* The one place that reaches into miniaudio's private PulseAudio state: the
   connection, loop and streams it keeps in a context and a device, and the
   calls of its own that ours replace (pulse_guards.h). Checked at compile
   time against the miniaudio version it was written for. */
#ifndef ZARVI_VOICE_MINIAUDIO_PULSE_H
#define ZARVI_VOICE_MINIAUDIO_PULSE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ma_context ma_context;
typedef struct ma_device ma_device;

/* What the thread that starts a device tells the device thread, which does
   the start's waiting for the server: when the wait ends, and back, whether
   it ran out of that time. */
typedef struct {
    long long deadline_us;
    int late;
} zma_pulse_start_wait;

/* Where a device keeps its zma_pulse_start_wait. */
typedef zma_pulse_start_wait* (*zma_pulse_start_wait_of)(ma_device* device);

/* On a PulseAudio context, puts ours in place of the library's calls: every
   wait for the server ends at the waiting thread's deadline (a device's
   start at the starter's, through `start_wait_of`), an error answer to a
   by-name query is the device's absence, and streams connect as asked.
   Nothing on other backends. */
void zma_pulse_take_over(ma_context* context, zma_pulse_start_wait_of start_wait_of);

/* The server connection (pa_context) and main loop (pa_mainloop) that
   miniaudio keeps, and a device's stream (pa_stream); null members where
   there are none (another backend, no device asked about). */
typedef struct {
    void* connection;
    void* main_loop;
    void* stream;
} zma_pulse_handles;

/* The context's own connection and loop when `device` is null, else the
   device's, with its stream. */
zma_pulse_handles zma_pulse_handles_of(const ma_context* context, const ma_device* device);

#ifdef __cplusplus
}
#endif

#endif
