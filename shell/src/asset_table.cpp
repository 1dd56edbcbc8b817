/*
 * Looks up embedded page files, kept sorted by path, and returns their Brotli-decompressed bytes.
 * Each lookup is a binary search followed by a fresh decompression into a new buffer; nothing
 * decoded is kept between calls.
 */
#include "zarvi/shell/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <string>

#include "zarvi/base/fatal.hpp"

namespace zarvi::shell {
namespace {

constexpr std::size_t kDecodeChunk = 64 * 1024;

// A stored file that does not decompress is a fault of the build itself.
std::vector<std::uint8_t> decompress(const AssetEntry& entry) {
    // The decoder is released by its destroy function on every exit from this function, the return
    // inside the loop included.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!decoder) base::fatal("out of memory for a Brotli decoder");
    std::vector<std::uint8_t> plain;
    const std::uint8_t* next_in = entry.stored.data();
    std::size_t available_in = entry.stored.size();
    while (true) {
        const std::size_t used = plain.size();
        // Output grows by 64 KiB per round; after the call the vector is cut back to what the
        // decoder wrote, so 10,000 bytes written leave its size at used + 10,000.
        plain.resize(used + kDecodeChunk);
        std::uint8_t* next_out = plain.data() + used;
        std::size_t available_out = kDecodeChunk;
        const auto result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        plain.resize(used + kDecodeChunk - available_out);
        // Success with input left over falls through to the fatal below, as does a stream that
        // asks for more input, since the stored bytes are all there is.
        if (result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0) return plain;
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            base::fatal("embedded page file " + std::string(entry.path) + " does not decompress");
    }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
    // lower_bound needs entries_ sorted ascending by path; the equality test then rejects the next
    // larger key it may land on.
    const auto found = std::lower_bound(entries_.begin(), entries_.end(), path,
                                        [](const AssetEntry& entry, std::string_view key) { return entry.path < key; });
    if (found == entries_.end() || found->path != path) return std::nullopt;
    return decompress(*found);
}

}  // namespace zarvi::shell
