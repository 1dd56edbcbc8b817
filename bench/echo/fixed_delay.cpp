/*
 * Builds a delay line between a PulseAudio source and sink. start opens a record stream and a
 * playback stream on a worker thread and primes the playback stream with silence. The thread then
 * copies 5 ms chunks from record to playback until it is stopped or a read or write fails. start
 * blocks on a promise until both streams are open and returns the error if either fails. lengthen,
 * kept_up and the destructor reach the running thread only through atomics.
 */
#include "fixed_delay.hpp"

#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sched.h>

#include <cstdio>
#include <future>
#include <vector>

namespace zarvi::bench {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kChunkSamples = 240;           // 5 ms
constexpr std::uint32_t kPlaybackBufferSamples = 960;  // 20 ms
// What the two streams hold besides the delay itself: the record chunk and
// the playback buffer.
constexpr std::uint32_t kStreamBufferingSamples = kChunkSamples + kPlaybackBufferSamples;
constexpr int kRigPriority = 20;

// Converts whole milliseconds to samples at 48 per ms, so 100 ms gives 4800.
constexpr std::uint32_t samples_of_ms(unsigned ms) { return kRate / 1000 * ms; }

struct SimpleStream {
    pa_simple* handle = nullptr;
    ~SimpleStream() {
        if (handle) pa_simple_free(handle);
    }
};

base::Result<void> open(SimpleStream& stream, pa_stream_direction_t direction, const std::string& device) {
    const pa_sample_spec spec{.format = PA_SAMPLE_FLOAT32LE, .rate = kRate, .channels = 1};
    pa_buffer_attr attr{};
    // The all-ones value leaves maxlength, minreq and prebuf to the server. tlength holds the
    // playback buffer to 20 ms of floats, and fragsize asks for 5 ms record fragments.
    attr.maxlength = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    attr.prebuf = std::uint32_t(-1);
    attr.tlength = kPlaybackBufferSamples * sizeof(float);
    attr.fragsize = kChunkSamples * sizeof(float);
    int error = 0;
    stream.handle = pa_simple_new(nullptr, "zarvi-echo-rig", direction, device.c_str(), "fixed echo path", &spec,
                                  nullptr, &attr, &error);
    if (!stream.handle) return base::fail("open " + device + " for the fixed echo path: " + pa_strerror(error));
    return {};
}

}  // namespace

struct FixedDelay::Streams {
    SimpleStream record;
    SimpleStream play;
};

base::Result<std::unique_ptr<FixedDelay>> FixedDelay::start(const std::string& source, const std::string& sink,
                                                            unsigned delay_ms) {
    const std::uint32_t wanted = samples_of_ms(delay_ms);
    // For example, 100 ms gives 4800 samples; subtracting the 1200 the streams already buffer
    // leaves 3600 to prime. Any delay of 25 ms or less primes nothing.
    const std::uint32_t delay = wanted > kStreamBufferingSamples ? wanted - kStreamBufferingSamples : 0;
    std::unique_ptr<FixedDelay> rig(new FixedDelay());
    std::promise<base::Result<void>> opened;
    auto opened_future = opened.get_future();
    // The thread refers to the object and to start's local promise by reference. The promise is
    // touched only before start's get returns, and the destructor joins the thread before the
    // object goes away.
    rig->thread_ = std::thread([&rig = *rig, &opened, source, sink, delay] {
        const sched_param priority{.sched_priority = kRigPriority};
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) != 0)
            std::fprintf(stderr, "echo rig: no real-time priority; the fixed path may move on a busy machine\n");
        Streams streams;
        auto result = open(streams.record, PA_STREAM_RECORD, source);
        if (result) result = open(streams.play, PA_STREAM_PLAYBACK, sink);
        const bool ok = bool(result);
        // The result is published before the copy loop starts, so start returns once the streams
        // are open or have failed, not when the loop ends.
        opened.set_value(std::move(result));
        if (ok) rig.run(streams, delay);
    });
    // On failure the thread has nothing left to do after set_value, so the join returns promptly.
    if (auto result = opened_future.get(); !result) {
        rig->thread_.join();
        return std::unexpected(std::move(result.error()));
    }
    return rig;
}

FixedDelay::~FixedDelay() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

void FixedDelay::lengthen(unsigned ms) { extra_samples_.fetch_add(samples_of_ms(ms)); }

void FixedDelay::run(Streams& streams, std::uint32_t delay_samples) {
    // One zeroed vector serves both jobs: it first holds the priming silence, which may be longer
    // than a chunk, and is then cut down to one chunk.
    std::vector<float> chunk(std::max(delay_samples, kChunkSamples), 0.0f);
    int error = 0;
    bool ok = pa_simple_write(streams.play.handle, chunk.data(), delay_samples * sizeof(float), &error) == 0;
    chunk.resize(kChunkSamples);
    while (ok && !stop_.load()) {
        // exchange(0) takes everything requested since the last chunk at once, so several lengthen
        // calls between chunks become one longer write of silence.
        if (const std::uint32_t extra = extra_samples_.exchange(0); extra != 0) {
            const std::vector<float> silence(extra, 0.0f);
            ok = pa_simple_write(streams.play.handle, silence.data(), extra * sizeof(float), &error) == 0;
        }
        // The blocking read of 5 ms paces the loop. Each chunk is written right after it is read,
        // so the delay stays at the primed amount plus any silence added.
        ok = ok && pa_simple_read(streams.record.handle, chunk.data(), chunk.size() * sizeof(float), &error) == 0;
        ok = ok && pa_simple_write(streams.play.handle, chunk.data(), chunk.size() * sizeof(float), &error) == 0;
    }
    // Only a failed read or write sets failed_; stopping through the destructor leaves kept_up
    // true.
    if (!ok) failed_.store(true);
}

}  // namespace zarvi::bench
