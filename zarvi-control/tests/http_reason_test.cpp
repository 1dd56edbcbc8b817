#include "lib/http_reason.hpp"

#include <gtest/gtest.h>

namespace zarvi::control {
namespace {

TEST(HttpReasonPhrase, GivesTheRegisteredPhraseAndNothingElse) {
    struct Case {
        unsigned code;
        std::string_view phrase;
    } cases[] = {
        {100, "Continue"},
        {103, "Early Hints"},
        {200, "OK"},
        {226, "IM Used"},
        {301, "Moved Permanently"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {404, "Not Found"},
        {413, "Content Too Large"},
        {422, "Unprocessable Content"},
        {426, "Upgrade Required"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
        // Names some servers give, which the registry does not.
        {444, "<unknown status code>"},
        {499, "<unknown status code>"},
        {599, "<unknown status code>"},
        {420, "<unknown status code>"},
        {509, "<unknown status code>"},
        // Registered as unused.
        {306, "<unknown status code>"},
        {418, "<unknown status code>"},
        {0, "<unknown status code>"},
        {99, "<unknown status code>"},
        {104, "<unknown status code>"},
        {600, "<unknown status code>"},
        {999, "<unknown status code>"},
    };
    for (const auto& c : cases) EXPECT_EQ(http_reason_phrase(c.code), c.phrase) << c.code;
}

}  // namespace
}  // namespace zarvi::control
