#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zarvi::shell {

// One embedded page file: its absolute path ("/index.html") and its bytes as
// one Brotli stream.
struct AssetEntry {
    std::string_view path;
    std::span<const std::uint8_t> stored;
};

// The page files made into the program at build time. Entries are sorted by
// path (byte order), so a lookup is an exact binary search.
class AssetTable {
public:
    AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes)
        : entries_(entries), script_hashes_(script_hashes) {}

    // The file's plain bytes, decompressed on every call; nothing when no
    // entry has exactly this path.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

    // Every entry with its stored bytes, in table order.
    std::span<const AssetEntry> entries() const { return entries_; }

    // The hashes a content security policy for this HTML file would list:
    // one for each script file of the page ("sha256-{base64}", made at build
    // time), and none recorded for the file itself. No policy is configured,
    // so nothing uses them at run time.
    std::span<const std::string_view> script_hashes(std::string_view /*html_path*/) const { return script_hashes_; }

private:
    std::span<const AssetEntry> entries_;
    std::span<const std::string_view> script_hashes_;
};

}  // namespace zarvi::shell
