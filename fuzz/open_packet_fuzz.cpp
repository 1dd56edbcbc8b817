// Drives the opener two ways: the input as a received datagram (refusal
// paths), and, when the first byte is odd, the rest as plain bytes sealed
// with the link's key (so authentic datagrams reach the parser and the
// replay window). The link persists across inputs, as a real one does.
#include <cstdlib>
#include <vector>

#include "seal_raw.hpp"
#include "zarvi/voice/open_packet.hpp"

namespace {

zarvi::voice::VoiceLink& link() {
    static zarvi::voice::VoiceLink* the_link = [] {
        auto* made = new zarvi::voice::VoiceLink;
        made->session_id = 0x01020304;
        made->sealed = true;
        made->receive_key.fill(0x42);
        return made;
    }();
    return *the_link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarvi;
    if (size == 0 || size > proto::kMaxDatagramSize) return 0;
    std::vector<std::uint8_t> datagram;
    if ((data[0] & 1) != 0 && size - 1 >= proto::kHeaderSize && size - 1 + proto::kTagSize <= proto::kMaxDatagramSize) {
        datagram = proto::testing::seal_raw(std::vector<std::uint8_t>(data + 1, data + size), link().receive_key);
    } else {
        datagram.assign(data, data + size);
    }
    std::vector<std::uint8_t> buffer(proto::kMaxDatagramSize);
    std::copy(datagram.begin(), datagram.end(), buffer.begin());
    const auto body = voice::open_packet(link(), buffer, datagram.size());
    if (body) {
        // An accepted packet carries this link's id and fits in the datagram.
        if (datagram[2] != 1 || datagram[3] != 2 || datagram[4] != 3 || datagram[5] != 4) std::abort();
        if (const auto* relayed = std::get_if<proto::RelayedAudioBody>(&*body)) {
            const auto* end = buffer.data() + datagram.size() - proto::kTagSize;
            if (relayed->audio.payload.data() + relayed->audio.payload.size() > end) std::abort();
        }
    }
    return 0;
}
