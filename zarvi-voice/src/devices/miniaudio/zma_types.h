/* The plain types that the shim (miniaudio_shim.h) and its PulseAudio part
   (pulse/) both speak. It includes nothing, so either may include it. */
#ifndef ZARVI_VOICE_ZMA_TYPES_H
#define ZARVI_VOICE_ZMA_TYPES_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZMA_DEVICE_ID_BYTES 256
#define ZMA_NAME_BYTES 256

/* Any backend: the first that works, in miniaudio's order. */
#define ZMA_ANY_BACKEND (-1)

typedef struct {
    unsigned char bytes[ZMA_DEVICE_ID_BYTES];
} zma_device_id;

typedef enum { ZMA_CAPTURE, ZMA_PLAYBACK } zma_direction;

typedef enum {
    ZMA_FORMAT_ANY,
    ZMA_FORMAT_U8,
    ZMA_FORMAT_S16,
    ZMA_FORMAT_S24,
    ZMA_FORMAT_S32,
    ZMA_FORMAT_F32
} zma_format;

/* The device's own format; 0 channels or rate mean that it takes any. */
typedef struct {
    zma_format format;
    unsigned channels;
    unsigned sample_rate;
} zma_native_format;

typedef struct {
    zma_device_id id;
    char name[ZMA_NAME_BYTES];
    zma_direction direction;
    int is_default;
    /* A source that records what an output plays (PulseAudio lists one for
       every sink among the inputs). */
    int is_monitor;
    /* Nonzero when the listing read `native` too, so nobody need ask. */
    int has_native;
    zma_native_format native;
} zma_device_entry;

/* A stream latency not (yet) known. */
#define ZMA_NO_LATENCY 0xFFFFFFFFu

/* Called for each listed device, playback devices first. */
typedef void (*zma_list_proc)(void* user, const zma_device_entry* entry);

#ifdef __cplusplus
}
#endif

#endif
