// What the web view hands the shell from the page: request paths to the
// application origin and bridge messages. Neither may fault, every path gets
// a file with a content type, and a message without the key is no call.
#include <cstdlib>
#include <string_view>

#include "bridge.hpp"
#include "zarvi/page/assets.hpp"
#include "zarvi/shell/asset_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarvi::shell;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (serve_asset(zarvi::page::assets(), input).content_type.empty()) std::abort();
    constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";
    if (webkit::parse_bridge_message(input, kKey) && input.find(kKey) == std::string_view::npos) std::abort();
    return 0;
}
