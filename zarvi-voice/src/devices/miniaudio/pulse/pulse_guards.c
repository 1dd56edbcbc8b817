/* Deadlines for miniaudio's waits on a PulseAudio server (see
   pulse_guards.h). */
#include "devices/miniaudio/pulse/pulse_guards.h"

#include <limits.h>
#include <pulse/pulseaudio.h>
#include <stdlib.h>
#include <time.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <miniaudio.h>
#pragma GCC diagnostic pop

#define MICROSECONDS_PER_SECOND 1000000LL
#define MICROSECONDS_PER_MILLISECOND 1000LL

/* The calling thread's deadline, in microseconds of the monotonic clock. */
static _Thread_local long long deadline_us;
/* Zero means this thread's waits have no deadline, and iterate_within_deadline then hands every
   call to the library unchanged. */
static _Thread_local int deadline_armed;
/* Armed by a cork on a device thread, ended by the operation's release. */
static _Thread_local int armed_by_operation;
/* Set when a blocking turn found the deadline already past; each arming clears it, and
   zma_pulse_deadline_end reports it. */
static _Thread_local int deadline_passed;
/* The releasing flag of the stream this device thread serves. It is null on every other thread, so
   their corks get the full reply limit. */
static _Thread_local const atomic_int* served_stream_releasing;
/* The last loop this thread freed through free_loop_noted. zma_pulse_release_left_behind compares
   against it so that it does not free a loop the library has already freed. */
static _Thread_local const void* freed_loop;
/* A limit over several calls (one opening of a stream), when set. */
static _Thread_local long long limit_us;
static _Thread_local int limit_set;
/* Shared by all threads, unlike the thread-local state above. */
static void (*_Atomic query_hook)(void);

/* Monotonic time in microseconds: 3 s and 250000 ns give 3000250. */
static long long now_us(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * MICROSECONDS_PER_SECOND + now.tv_nsec / 1000;
}

static void arm_at(long long at_us) {
    deadline_us = at_us;
    deadline_armed = 1;
    deadline_passed = 0;
}

static void arm(long long budget_us) { arm_at(now_us() + budget_us); }

/* The reply limit from now, cut to the shared limit when that comes first. With 500 ms of the
   limit left and a 2000 ms reply limit, the limit's end is returned. */
long long zma_pulse_deadline_of_next_call(void) {
    const long long own = now_us() + ZMA_SERVER_REPLY_LIMIT_MS * MICROSECONDS_PER_MILLISECOND;
    return limit_set && limit_us < own ? limit_us : own;
}

void zma_pulse_deadline_begin(void) { zma_pulse_deadline_begin_at(zma_pulse_deadline_of_next_call()); }

void zma_pulse_deadline_begin_at(long long at_us) {
    arm_at(at_us);
    armed_by_operation = 0;
}

void zma_pulse_limit_begin(long long budget_us) {
    limit_us = now_us() + budget_us;
    limit_set = 1;
}

void zma_pulse_limit_end(void) { limit_set = 0; }

void zma_pulse_set_query_hook(void (*hook)(void)) { query_hook = hook; }

static void run_query_hook(void) {
    /* The hook is read once, so the null check and the call see the same pointer. */
    void (*hook)(void) = query_hook;
    if (hook != NULL) hook();
}

/* Disarms, but leaves deadline_passed as it is until the next arming. */
int zma_pulse_deadline_end(void) {
    deadline_armed = 0;
    armed_by_operation = 0;
    return deadline_passed;
}

void zma_pulse_thread_serves(const atomic_int* releasing) { served_stream_releasing = releasing; }

/* pa_mainloop_iterate, whose blocking poll ends at the thread's deadline. */
static int iterate_within_deadline(pa_mainloop* loop, int block, int* retval) {
    /* Non-blocking turns, and threads with no deadline, use the library's own iterate. */
    if (!block || !deadline_armed) return pa_mainloop_iterate(loop, block, retval);
    const long long remaining = deadline_us - now_us();
    /* No poll happens once the time is up. The mark lets zma_pulse_turn_within_deadline and
       zma_pulse_frozen tell a timeout from a loop failure. */
    if (remaining <= 0) {
        deadline_passed = 1;
        return -PA_ERR_TIMEOUT;
    }
    /* This is one iterate split into its three steps, so that the poll can take a timeout in
       microseconds, capped to int. For example, 1500000 us left waits at most 1.5 s. */
    int result = pa_mainloop_prepare(loop, remaining > INT_MAX ? INT_MAX : (int)remaining);
    if (result >= 0) result = pa_mainloop_poll(loop);
    if (result >= 0) result = pa_mainloop_dispatch(loop);
    /* As pa_mainloop_iterate does, a -2 result (the loop was asked to quit) hands back the loop's
       return value. */
    if (result == -2 && retval != NULL) *retval = pa_mainloop_get_retval(loop);
    return result;
}

/* A stream is corked by its device thread when it starts and stops, and
   miniaudio waits there for the server. A stream being released waits for
   nothing. */
static pa_operation* cork_within_deadline(pa_stream* stream, int cork, pa_stream_success_cb_t done, void* user) {
    /* The cork arms a deadline only when none is set, so a start's deadline from
       start_within_deadline keeps its own end. A releasing stream gets a zero budget, so its first
       blocking turn times out at once. */
    if (!deadline_armed) {
        const int releasing = served_stream_releasing != NULL && atomic_load(served_stream_releasing) != 0;
        arm(releasing ? 0 : ZMA_SERVER_REPLY_LIMIT_MS * MICROSECONDS_PER_MILLISECOND);
        armed_by_operation = 1;
    }
    return pa_stream_cork(stream, cork, done, user);
}

/* miniaudio releases every operation it waited for; a deadline a cork armed
   ends there, so the device thread's own loop runs without one. */
static void unref_ending_deadline(pa_operation* operation) {
    pa_operation_unref(operation);
    /* Only a deadline that a cork armed ends here; one begun with zma_pulse_deadline_begin lasts
       until zma_pulse_deadline_end. */
    if (armed_by_operation) {
        deadline_armed = 0;
        armed_by_operation = 0;
    }
}

/* miniaudio's by-name callbacks read the device's details without looking
   whether an error answer (no such device: removed a moment ago) left them
   out; those answers stop here, so its query finds no device. */
typedef struct {
    pa_sink_info_cb_t sink;
    pa_source_info_cb_t source;
    void* user;
} answer_filter;

static void on_sink_answer(pa_context* context, const pa_sink_info* info, int end, void* user) {
    const answer_filter* filter = (const answer_filter*)user;
    /* A null info with end at or below zero is an error answer and is dropped. A null info with a
       positive end marks the end of the list and is passed on. */
    if (info == NULL && end <= 0) return;
    filter->sink(context, info, end, filter->user);
}

static void on_source_answer(pa_context* context, const pa_source_info* info, int end, void* user) {
    const answer_filter* filter = (const answer_filter*)user;
    if (info == NULL && end <= 0) return;
    filter->source(context, info, end, filter->user);
}

/* Called once the operation is done or cancelled, after its last answer. */
static void forget_filter(pa_operation* operation, void* user) {
    /* The state callback runs on every change of state. The filter is freed only once the
       operation is done or cancelled, when no further answer can use it. */
    if (pa_operation_get_state(operation) != PA_OPERATION_RUNNING) free(user);
}

static pa_operation* filtered(pa_operation* operation, answer_filter* filter) {
    /* The query could not be sent, so no state callback will ever free the filter; it is freed
       here instead. */
    if (operation == NULL) {
        free(filter);
        return NULL;
    }
    pa_operation_set_state_callback(operation, forget_filter, filter);
    return operation;
}

static pa_operation* sink_info_by_name(pa_context* context, const char* name, pa_sink_info_cb_t done, void* user) {
    run_query_hook();
    /* calloc leaves the unused callback member (source, for a sink query) null. */
    answer_filter* filter = (answer_filter*)calloc(1, sizeof *filter);
    if (filter == NULL) return NULL;
    filter->sink = done;
    filter->user = user;
    return filtered(pa_context_get_sink_info_by_name(context, name, on_sink_answer, filter), filter);
}

static pa_operation* source_info_by_name(pa_context* context, const char* name, pa_source_info_cb_t done, void* user) {
    run_query_hook();
    answer_filter* filter = (answer_filter*)calloc(1, sizeof *filter);
    if (filter == NULL) return NULL;
    filter->source = done;
    filter->user = user;
    return filtered(pa_context_get_source_info_by_name(context, name, on_source_answer, filter), filter);
}

static void free_loop_noted(pa_mainloop* loop) {
    freed_loop = loop;
    pa_mainloop_free(loop);
}

void zma_pulse_forget_frees(void) { freed_loop = NULL; }

void zma_pulse_release_left_behind(void* connection, void* main_loop) {
    /* Returns without releasing anything when there is no loop, or when the loop is the one last
       freed on this thread since zma_pulse_forget_frees. */
    if (main_loop == NULL || main_loop == freed_loop) return;
    pa_context* context = (pa_context*)connection;
    if (context != NULL) {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_mainloop_free((pa_mainloop*)main_loop);
}

zma_proc zma_pulse_iterate_within_deadline(void) { return (zma_proc)iterate_within_deadline; }
zma_proc zma_pulse_mainloop_free_noted(void) { return (zma_proc)free_loop_noted; }
zma_proc zma_pulse_sink_info_by_name_guarded(void) { return (zma_proc)sink_info_by_name; }
zma_proc zma_pulse_source_info_by_name_guarded(void) { return (zma_proc)source_info_by_name; }
zma_proc zma_pulse_cork_within_deadline(void) { return (zma_proc)cork_within_deadline; }
zma_proc zma_pulse_unref_ending_deadline(void) { return (zma_proc)unref_ending_deadline; }

void zma_pulse_abandon(void* connection) {
    pa_context* context = (pa_context*)connection;
    /* Disconnects only while the connection is still connecting or ready; one that has failed or
       terminated is left as it is. */
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) pa_context_disconnect(context);
}

int zma_pulse_frozen(const char* application_name, int backend) {
    /* For another backend, the answer is 0 without any connection being made. */
    if (backend != ZMA_ANY_BACKEND && backend != (int)ma_backend_pulseaudio) return 0;
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == NULL) return 0;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), application_name);
    int frozen = 0;
    if (context != NULL) {
        /* A refused connection, such as one to a missing server, is not a frozen server. Only a
           wait that runs out of time sets `frozen`. */
        if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) >= 0) {
            zma_pulse_deadline_begin();
            for (;;) {
                const pa_context_state_t state = pa_context_get_state(context);
                /* The loop ends when the connection is ready or has failed; either way `frozen`
                   stays 0. */
                if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) break;
                if (iterate_within_deadline(loop, 1, NULL) < 0) {
                    frozen = deadline_passed;
                    break;
                }
            }
            zma_pulse_deadline_end();
            pa_context_disconnect(context);
        }
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    return frozen;
}

int zma_pulse_turn_within_deadline(void* main_loop) {
    if (iterate_within_deadline((pa_mainloop*)main_loop, 1, NULL) >= 0) return MA_SUCCESS;
    /* A negative result is a timeout only if this turn, or an earlier one since arming, found the
       deadline past; any other failure is MA_ERROR. */
    return deadline_passed ? MA_TIMEOUT : MA_ERROR;
}

int zma_pulse_connection_lost(void* connection, void* main_loop) {
    /* A non-blocking turn dispatches a hang-up already received, so the state read next reflects
       it. */
    pa_mainloop_iterate((pa_mainloop*)main_loop, 0, NULL);
    const pa_context_state_t state = pa_context_get_state((pa_context*)connection);
    return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}
