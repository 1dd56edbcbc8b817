#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fixture_assets.hpp"
#include "zarvi/shell/asset_request.hpp"

namespace zarvi::shell {
namespace {

const AssetTable& table() { return test::fixture_assets(); }

std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(std::filesystem::path(ZARVI_FIXTURE_ASSETS) / path.substr(1), std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssetTable, EveryEntryGivesBackItsFileInPathOrder) {
    std::string previous;
    for (const auto& entry : table().entries()) {
        EXPECT_LT(previous, entry.path);
        previous = entry.path;
        EXPECT_EQ(table().get(entry.path), file_bytes(std::string(entry.path))) << entry.path;
    }
    EXPECT_EQ(table().entries().size(), 16u);
}

// The policy form of the one script file's SHA-256 (openssl dgst -sha256
// -binary | base64); HTML, style sheets and other files give none, and no
// HTML file has hashes of its own.
TEST(AssetTable, ScriptHashesHaveOneEntryPerScriptFile) {
    const std::vector<std::string_view> expected = {"sha256-WJ0cJarvn5FHK4IaQ1y1pouzOBHPHXV7KxS+ZOGJb7s="};
    for (const char* html : {"/index.html", "/docs/index.html", "/about.html"}) {
        const auto hashes = table().script_hashes(html);
        EXPECT_EQ(std::vector(hashes.begin(), hashes.end()), expected) << html;
    }
}

TEST(AssetTable, LookupIsExactAndCaseSensitive) {
    for (const char* path : {"index.html", "/Index.html", "/index.htm", "/index.html/", "/docs", "/"})
        EXPECT_EQ(table().get(path), std::nullopt) << path;
}

TEST(AssetTable, AStoredFormLargerThanTheFileStillGivesThePlainBytes) {
    const auto entry = std::ranges::find(table().entries(), std::string_view("/favicon.png"), &AssetEntry::path);
    ASSERT_NE(entry, table().entries().end());
    const auto plain = file_bytes("/favicon.png");
    EXPECT_GT(entry->stored.size(), plain.size());
    EXPECT_EQ(table().get("/favicon.png"), plain);
}

TEST(ServeAsset, RequestRules) {
    struct Case {
        const char* url_path;
        const char* file;
        const char* content_type;
    } cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index.html/", "/index.html", "text/html"},   // one trailing slash goes
        {"/_app/version", "/index.html", "text/html"},  // no extension but ".html" is ever added
        {"/_app/version.json", "/_app/version.json", "application/json"},
        {"/favicon%2Epng", "/favicon.png", "image/png"},  // an escaped dot
        {"/favicon%2epng", "/favicon.png", "image/png"},
        {"/_app\\immutable\\entry.js", "/_app/immutable/entry.js", "text/javascript"},
        {"/\\style.css", "/style.css", "text/css"},
        {"/about", "/about.html", "text/html"},      // "{path}.html"
        {"/docs", "/docs/index.html", "text/html"},  // "{path}/index.html"
        {"/docs/", "/docs/index.html", "text/html"},
        {"/missing", "/index.html", "text/html"},     // unknown paths get the start document
        {"/INDEX.HTML", "/index.html", "text/html"},  // found by no exact path; typed in lower case
        {"/%zz", "/index.html", "text/html"},         // no escape: stays as written
        {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt", "text/plain"},
        {"/%FF.txt", "/\xEF\xBF\xBD.txt", "text/plain"},  // invalid UTF-8 becomes U+FFFD
        {"/notes.txt", "/notes.txt", "text/plain"},
        {"/empty.txt", "/empty.txt", "text/plain"},
        {"/icon.svg", "/icon.svg", "image/svg+xml"},
        {"/image", "/image", "image/png"},              // known by its first bytes
        {"/picture.jpg", "/picture.jpg", "image/png"},  // the bytes win over the extension
        {"/font.woff2", "/font.woff2", "font/woff2"},   // unknown bytes: the extension
        {"/blob", "/blob", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        const AssetResponse response = serve_asset(table(), c.url_path);
        EXPECT_EQ(response.body, file_bytes(c.file)) << c.url_path;
        EXPECT_EQ(response.content_type, c.content_type) << c.url_path;
    }
}

}  // namespace
}  // namespace zarvi::shell
