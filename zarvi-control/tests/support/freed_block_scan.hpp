#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zarvi::control::testing {

// What the blocks freed while a scan was armed held of one text.
struct FreedBlockFindings {
    // Blocks that held at least one run of the text.
    std::uint64_t blocks = 0;
    // Bytes of the text found in them (each position counted once).
    std::size_t bytes = 0;
};

// Looks into every heap block, on every thread, just before it is freed,
// for runs of at least `run` consecutive bytes of `text` (at most 64 bytes
// long, and it must outlive the scan). Works in plain builds (it takes the
// place of the C library's free) and under the sanitizers (through their
// free hook). Allocates nothing itself.
void arm_freed_block_scan(std::string_view text, std::size_t run);
FreedBlockFindings disarm_freed_block_scan();

}  // namespace zarvi::control::testing
