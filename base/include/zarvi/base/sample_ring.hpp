#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

namespace zarvi::base {

namespace detail {
struct SampleRingState;
}

// The producing end of a lock-free single-producer single-consumer ring of
// float samples. Only one thread may use it at a time.
class SampleProducer {
public:
    // Pushes one sample; false (the sample dropped) when the ring is full.
    bool push(float sample);
    // Pushes as many samples as fit; returns how many were taken.
    std::size_t push(std::span<const float> samples);
    // Samples in the ring as the producer sees them; the consumer may have
    // taken some since.
    std::size_t filled() const;
    std::size_t capacity() const;
    // The same for both ends of one ring; names the ring in latency traces.
    const void* ring_id() const { return state_.get(); }

private:
    friend std::pair<SampleProducer, class SampleConsumer> make_sample_ring(std::size_t);
    explicit SampleProducer(std::shared_ptr<detail::SampleRingState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SampleRingState> state_;
};

// The consuming end. Only one thread may use it at a time.
class SampleConsumer {
public:
    // Pops up to `out.size()` samples; returns how many were read.
    std::size_t pop(std::span<float> out);
    // Samples ready to pop.
    std::size_t available() const;
    std::size_t capacity() const;
    const void* ring_id() const { return state_.get(); }

private:
    friend std::pair<SampleProducer, SampleConsumer> make_sample_ring(std::size_t);
    explicit SampleConsumer(std::shared_ptr<detail::SampleRingState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SampleRingState> state_;
};

// A ring that holds exactly `capacity` samples (any count, not only powers of two).
std::pair<SampleProducer, SampleConsumer> make_sample_ring(std::size_t capacity);

}  // namespace zarvi::base
