/*
 * These table cases drive read_processing over JSON in several shapes and check either the
 * resulting Processing or the exact error message. Accepted inputs are an object (an extra
 * "version" key is ignored), a three-element array, and noise_suppression written either as a
 * variant name or as a single-key map whose value is null. Each rejected case pins one message:
 * wrong array length, wrong field type, missing field, unknown variant, or wrong top-level type.
 */
#include "zarvi/app/settings.hpp"

#include <gtest/gtest.h>

namespace zarvi::app {
namespace {

using shell::Json;

TEST(ProcessingReader, AcceptedFormsAndMessages) {
    // Every accepted form below must produce this value: echo cancellation on, strong noise
    // suppression, auto gain off.
    const Processing strong{true, NoiseSuppression::strong, false};
    struct Case {
        const char* json;
        // Either the Processing read or the exact error text it fails with.
        std::expected<Processing, std::string> result;
    } cases[] = {
        {R"({"echo_cancellation": true, "noise_suppression": "strong", "auto_gain": false})", strong},
        {R"({"version": 2, "echo_cancellation": true, "noise_suppression": {"strong": null}, "auto_gain": false})",
         strong},
        {R"([true, "strong", false])", strong},
        {R"([true, "strong"])", std::unexpected("invalid length 2, expected struct Processing with 3 elements")},
        {R"([])", std::unexpected("invalid length 0, expected struct Processing with 3 elements")},
        {R"([true, "strong", false, 1])", std::unexpected("invalid length 4, expected fewer elements in array")},
        {R"([1, "strong", false])", std::unexpected("invalid type: integer `1`, expected a boolean")},
        {R"({"echo_cancellation": true, "noise_suppression": "off"})", std::unexpected("missing field `auto_gain`")},
        {R"({"auto_gain": true})", std::unexpected("missing field `echo_cancellation`")},
        {R"({"auto_gain": 1, "echo_cancellation": "x"})",  // sorted: auto_gain is read first
         std::unexpected("invalid type: integer `1`, expected a boolean")},
        {R"({"echo_cancellation": true, "noise_suppression": "Strong", "auto_gain": true})",
         std::unexpected("unknown variant `Strong`, expected one of `off`, `standard`, `strong`")},
        {R"({"echo_cancellation": true, "noise_suppression": {"strong": 1}, "auto_gain": true})",
         std::unexpected("invalid type: integer `1`, expected unit")},
        {R"({"echo_cancellation": true, "noise_suppression": {"loud": null}, "auto_gain": true})",
         std::unexpected("unknown variant `loud`, expected one of `off`, `standard`, `strong`")},
        {R"({"echo_cancellation": true, "noise_suppression": {}, "auto_gain": true})",
         std::unexpected("invalid value: map, expected map with a single key")},
        {R"({"echo_cancellation": true, "noise_suppression": 3, "auto_gain": true})",
         std::unexpected("invalid type: integer `3`, expected string or map")},
        {"null", std::unexpected("invalid type: null, expected struct Processing")},
        {R"("standard")", std::unexpected(R"(invalid type: string "standard", expected struct Processing)")},
    };
    // std::expected compares both the alternative and its value, so an error case passes only when
    // the message matches character for character.
    for (const auto& c : cases) EXPECT_EQ(read_processing(Json::parse(c.json)), c.result) << c.json;
}

}  // namespace
}  // namespace zarvi::app
