// Any bytes: the parser must not fault, and what it accepts must encode back
// to exactly the same bytes (the format has one spelling per packet).
#include <cstdlib>
#include <vector>

#include "zarvi/proto/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarvi::proto;
    if (size < kHeaderSize || size > kMaxDatagramSize) return 0;
    const std::span<const std::uint8_t> bytes(data, size);
    const auto packet = parse_packet(bytes);
    if (!packet) return 0;
    std::vector<std::uint8_t> again;
    encode_packet(packet->header, packet->body, again);
    if (again.size() != size || !std::equal(again.begin(), again.end(), bytes.begin())) std::abort();
    return 0;
}
