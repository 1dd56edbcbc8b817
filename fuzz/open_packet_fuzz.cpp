// Drives the opener of a fresh link with a sequence of datagrams, as a relay
// or a forger could send them, and checks every answer against a small model
// of the replay window. The input is a list of records, each led by a byte:
//   op % 3 == 0: a raw datagram, two length bytes (big-endian) and the bytes;
//   op % 3 == 1: plain bytes (header and body) with two length bytes before
//                them, sealed with the link's key. Unless bit 2 of the op is
//                set, the seal byte and the session id are made this link's.
//   op % 3 == 2: one index byte: an earlier sealed datagram sent again.
// A sealed datagram must be accepted exactly when its plain bytes parse,
// carry the seal byte and this link's session id, and the model accepts its
// counter; a raw one may only be accepted where the model accepts it too.
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "seal_raw.hpp"
#include "net/open_packet.hpp"

namespace {

using namespace zarvi;

constexpr std::uint32_t kLinkSession = 0x01020304;
constexpr std::uint64_t kWindowSize = 64;
constexpr std::size_t kCounterOffset = 6;
constexpr std::size_t kSessionOffset = 2;

// Every counter accepted within the window, kept in a set rather than in bits.
class ReferenceWindow {
public:
    bool accept(std::uint64_t counter) {
        if (highest_ && counter <= *highest_ && (*highest_ - counter >= kWindowSize || seen_.contains(counter)))
            return false;
        seen_.insert(counter);
        if (!highest_ || counter > *highest_) highest_ = counter;
        // Counters this far below are refused by distance, so the set may forget them.
        if (*highest_ >= kWindowSize) seen_.erase(seen_.begin(), seen_.lower_bound(*highest_ - kWindowSize + 1));
        return true;
    }
    std::optional<std::uint64_t> highest() const { return highest_; }

private:
    std::optional<std::uint64_t> highest_;
    std::set<std::uint64_t> seen_;
};

class Input {
public:
    explicit Input(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
    bool empty() const { return rest_.empty(); }
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const std::uint8_t b = rest_.front();
        rest_ = rest_.subspan(1);
        return b;
    }
    std::vector<std::uint8_t> bytes_with_length() {
        const std::size_t wanted = std::size_t(byte()) << 8 | byte();
        const std::size_t taken = std::min(wanted, rest_.size());
        std::vector<std::uint8_t> out(rest_.begin(), rest_.begin() + std::ptrdiff_t(taken));
        rest_ = rest_.subspan(taken);
        return out;
    }

private:
    std::span<const std::uint8_t> rest_;
};

std::uint64_t counter_of(const std::vector<std::uint8_t>& datagram) {
    std::uint64_t counter = 0;
    for (std::size_t i = 0; i < 8; ++i) counter = counter << 8 | datagram[kCounterOffset + i];
    return counter;
}

std::uint32_t session_of(const std::vector<std::uint8_t>& datagram) {
    std::uint32_t session = 0;
    for (std::size_t i = 0; i < 4; ++i) session = session << 8 | datagram[kSessionOffset + i];
    return session;
}

// The opener's answer for one datagram, with what an accepted body must show.
bool open_and_check(voice::VoiceLink& link, const std::vector<std::uint8_t>& datagram) {
    std::vector<std::uint8_t> buffer(proto::kMaxDatagramSize);
    std::copy(datagram.begin(), datagram.end(), buffer.begin());
    const auto body = voice::open_packet(link, buffer, datagram.size());
    if (!body) return false;
    if (session_of(datagram) != kLinkSession) std::abort();
    if (const auto* relayed = std::get_if<proto::RelayedAudioBody>(&*body)) {
        const auto* end = buffer.data() + datagram.size() - proto::kTagSize;
        if (relayed->audio.payload.data() < buffer.data() ||
            relayed->audio.payload.data() + relayed->audio.payload.size() > end)
            std::abort();
    }
    return true;
}

// Whether the opener must accept the plain bytes once sealed, window aside.
bool authentic_and_ours(const std::vector<std::uint8_t>& plain) {
    const auto packet = proto::parse_packet(plain);
    return packet && packet->header.seal == 1 && packet->header.session_id == kLinkSession;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    voice::VoiceLink link;
    link.session_id = kLinkSession;
    link.sealed = true;
    link.receive_key.fill(0x42);
    ReferenceWindow model;
    // Each sealed datagram with whether it was authentic and ours.
    std::vector<std::pair<std::vector<std::uint8_t>, bool>> sealed;

    Input input({data, size});
    while (!input.empty()) {
        const std::uint8_t op = input.byte();
        if (op % 3 == 0) {
            auto datagram = input.bytes_with_length();
            if (datagram.size() > proto::kMaxDatagramSize) continue;
            if (open_and_check(link, datagram) && !model.accept(counter_of(datagram))) std::abort();
        } else if (op % 3 == 1) {
            auto plain = input.bytes_with_length();
            if (plain.size() < proto::kHeaderSize || plain.size() + proto::kTagSize > proto::kMaxDatagramSize) continue;
            if ((op & 4) == 0) {
                plain[0] = 1;
                for (std::size_t i = 0; i < 4; ++i)
                    plain[kSessionOffset + i] = std::uint8_t(kLinkSession >> (24 - 8 * i));
            }
            const bool ours = authentic_and_ours(plain);
            sealed.emplace_back(proto::testing::seal_raw(plain, link.receive_key), ours);
            const auto& datagram = sealed.back().first;
            const bool expected = ours && model.accept(counter_of(datagram));
            if (open_and_check(link, datagram) != expected) std::abort();
        } else {
            const std::uint8_t index = input.byte();
            if (sealed.empty()) continue;
            const auto& [datagram, ours] = sealed[index % sealed.size()];
            const bool expected = ours && model.accept(counter_of(datagram));
            if (open_and_check(link, datagram) != expected) std::abort();
        }
        std::lock_guard lock(link.window_mutex);
        if (link.window.highest != model.highest()) std::abort();
    }
    return 0;
}
