/*
 * Both ends share one heap state holding a boost spsc_queue, and each call forwards to it, so that
 * queue's single-producer single-consumer rules govern the two ends.
 */
#include "zarvi/base/sample_ring.hpp"

#include <boost/lockfree/spsc_queue.hpp>

namespace zarvi::base {

namespace detail {
struct SampleRingState {
    explicit SampleRingState(std::size_t capacity) : queue(capacity), capacity(capacity) {}
    // A run-time sized queue holds exactly the count it was made with.
    boost::lockfree::spsc_queue<float> queue;
    // Kept beside the queue so filled() can be capacity minus write_available, e.g. 256 minus 56
    // free gives 200.
    std::size_t capacity;
};
}  // namespace detail

bool SampleProducer::push(float sample) { return state_->queue.push(sample); }

std::size_t SampleProducer::push(std::span<const float> samples) {
    // Copies the longest prefix of the span that fits and returns its length; the rest is not
    // queued.
    return state_->queue.push(samples.data(), samples.size());
}

std::size_t SampleProducer::filled() const { return state_->capacity - state_->queue.write_available(); }

std::size_t SampleProducer::capacity() const { return state_->capacity; }

std::size_t SampleConsumer::pop(std::span<float> out) { return state_->queue.pop(out.data(), out.size()); }

std::size_t SampleConsumer::available() const { return state_->queue.read_available(); }

std::size_t SampleConsumer::capacity() const { return state_->capacity; }

std::pair<SampleProducer, SampleConsumer> make_sample_ring(std::size_t capacity) {
    auto state = std::make_shared<detail::SampleRingState>(capacity);
    return {SampleProducer(state), SampleConsumer(state)};
}

}  // namespace zarvi::base
