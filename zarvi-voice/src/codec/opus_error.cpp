/*
 * Turns a libopus failure code into an error reading "call: text".
 */
#include "codec/opus_error.hpp"

#include <opus.h>

#include <string>

namespace zarvi::voice {
namespace {

// libopus's codes run from OPUS_BAD_ARG (-1) to OPUS_ALLOC_FAIL (-7).
constexpr int kLowestKnownCode = OPUS_ALLOC_FAIL;
constexpr int kUnknownCode = -8;

}  // namespace

base::Error opus_error(std::string_view call, int code) {
    // Codes in libopus's range keep their text, e.g. -3 stays -3; 0, 5 and -12 all become
    // kUnknownCode.
    const int known = code < 0 && code >= kLowestKnownCode ? code : kUnknownCode;
    std::string text(call);
    text += ": ";
    text += opus_strerror(known);
    return base::Error(std::move(text));
}

}  // namespace zarvi::voice
