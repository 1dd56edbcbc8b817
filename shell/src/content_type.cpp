/*
 * Picks the content type of a served file. Text kinds are settled by the lower-cased extension
 * first, so a script or stylesheet is never sniffed. After that the leading bytes are matched
 * against known signatures and HTML openings, then the binary extensions are tried, and
 * application/octet-stream is the last resort. Because sniffing comes before the binary table, a
 * file named x.png whose bytes begin "GIF89a" is served as image/gif.
 */
#include "content_type.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace zarvi::shell {
namespace {

struct ExtensionType {
    std::string_view extension;
    std::string_view type;
};

// The web view refuses module scripts of any type but a script type, so the
// text kinds are never left to sniffing.
constexpr ExtensionType kTextTypes[] = {
    {"html", "text/html"},      {"htm", "text/html"},         {"css", "text/css"},      {"js", "text/javascript"},
    {"mjs", "text/javascript"}, {"json", "application/json"}, {"svg", "image/svg+xml"}, {"txt", "text/plain"},
};

// Binary kinds, consulted only after the bytes matched no signature.
constexpr ExtensionType kOtherTypes[] = {
    {"png", "image/png"},   {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
    {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"woff", "font/woff"},        {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},    {"otf", "font/otf"},     {"wasm", "application/wasm"}, {"pdf", "application/pdf"},
};

struct Signature {
    std::string_view bytes;
    std::string_view type;
};

// Signatures holding NUL bytes are given an explicit length, since a view built from a literal
// alone would stop at the first NUL.
constexpr Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xff\xd8\xff", "image/jpeg"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {std::string_view("\0\0\1\0", 4), "image/x-icon"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {std::string_view("\0asm", 4), "application/wasm"},
    {"%PDF-", "application/pdf"},
};

// Markup that opens an HTML document, compared without case after leading
// white space; the start document served for an unknown path is found so.
constexpr std::string_view kHtmlOpenings[] = {"<!doctype html", "<html"};

// Only the last segment is searched, so a dot in a directory name does not count: "a.b/c" has no
// extension, "x/App.JS" gives "js", and a name ending in "." gives an empty one.
std::string lower_extension(std::string_view path) {
    const auto segment_start = path.find_last_of("/\\");
    const std::string_view name = segment_start == std::string_view::npos ? path : path.substr(segment_start + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string extension(name.substr(dot + 1));
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return extension;
}

// Linear search; an empty view means unknown, which content_type uses to move to its next step.
std::string_view by_extension(std::span<const ExtensionType> table, std::string_view extension) {
    for (const auto& entry : table)
        if (entry.extension == extension) return entry.type;
    return {};
}

// At least one character must follow the opening, and it must be ">" or white space: "<html>" and
// "<!DOCTYPE html>" match, while "<htmlx" and a bare "<html" at the end do not.
bool opens_html(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\n\f\r");
    if (start == std::string_view::npos) return false;
    text.remove_prefix(start);
    for (const auto opening : kHtmlOpenings) {
        if (text.size() <= opening.size()) continue;
        const bool same = std::ranges::equal(text.substr(0, opening.size()), opening, [](char a, char b) {
            // The openings are written in lower case, so only the text side is lowered.
            return std::tolower(static_cast<unsigned char>(a)) == b;
        });
        const char next = text[opening.size()];
        if (same && (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r')) return true;
    }
    return false;
}

std::string_view by_first_bytes(std::span<const std::uint8_t> bytes) {
    // An empty file matches no signature and has no HTML opening, so it gets an empty result.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (const auto& signature : kSignatures)
        if (text.starts_with(signature.bytes)) return signature.type;
    if (opens_html(text)) return "text/html";
    return {};
}

}  // namespace

// For example "app.JS" is text/javascript whatever its bytes hold, and "logo" with PNG bytes is
// image/png.
std::string_view content_type(std::string_view requested_path, std::span<const std::uint8_t> bytes) {
    const std::string extension = lower_extension(requested_path);
    if (const auto type = by_extension(kTextTypes, extension); !type.empty()) return type;
    if (const auto type = by_first_bytes(bytes); !type.empty()) return type;
    if (const auto type = by_extension(kOtherTypes, extension); !type.empty()) return type;
    return "application/octet-stream";
}

}  // namespace zarvi::shell
