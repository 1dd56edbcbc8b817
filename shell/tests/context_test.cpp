/*
 * Tests the application context and its parts. It covers the compiled-in configuration from
 * build_app_context, the capability's grants, version and development URL parsing, and window
 * icons from PNG bytes and from the carried icon files. It also tests build_on_context_thread,
 * which runs a build on a named thread of its own with a fixed stack and ends the process when the
 * build or the thread creation fails. The icon tests read PNG files from the source tree through
 * read_file.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "window_icon_files.hpp"
#include "zarvi/base/thread.hpp"
#include "zarvi/shell/context_thread.hpp"
#include "zarvi/shell/webkit/app_config.hpp"

namespace zarvi::shell {
namespace {

using webkit::build_app_context;
using webkit::load_window_icon;
using webkit::load_window_icons;
using webkit::parse_development_url;

// The context keeps a pointer to this table, and a check below compares that pointer with its
// address.
const AssetTable kNoAssets({}, {});

// An unreadable file fails the test; reading then yields no bytes.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AppContext, HoldsTheCompiledInConfiguration) {
    const auto context = build_app_context(kNoAssets);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->product_name, "Zarvi");
    EXPECT_EQ(context->identifier, "org.brindlewharf.zarvi");
    EXPECT_EQ(context->version, (Version{0, 1, 0, "", ""}));
    EXPECT_EQ(context->package.name, "Zarvi");
    EXPECT_EQ(context->package.version, (Version{0, 1, 0, "", ""}));
    EXPECT_TRUE(context->package.authors.empty());
    EXPECT_EQ(context->package.description, "Zarvi desktop client");
    EXPECT_EQ(context->package.package_name, "zarvi");
    ASSERT_EQ(context->windows.size(), 1u);
    const WindowConfig& window = context->windows[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Zarvi");
    EXPECT_EQ(window.inner_size.width, 1100);
    EXPECT_EQ(window.inner_size.height, 720);
    EXPECT_EQ(window.min_inner_size.width, 720);
    EXPECT_EQ(window.min_inner_size.height, 480);
    ASSERT_FALSE(context->window_icons.empty());
    // Every icon holds exactly four bytes per pixel.
    for (const WindowIcon& icon : context->window_icons)
        EXPECT_EQ(icon.rgba.size(), std::size_t(icon.width) * std::size_t(icon.height) * 4);
    EXPECT_FALSE(context->development_url);
    // The context points at the table it was given and does not hold a copy of it.
    EXPECT_EQ(context->assets, &kNoAssets);
}

TEST(AppContext, TheCapabilityGrantsTheMainWindowOnly) {
    const auto context = build_app_context(kNoAssets);
    ASSERT_TRUE(context);
    struct Case {
        const char* window;
        const char* permission;
        bool granted;
    } cases[] = {
        {"main", "app-information", true}, {"main", "events", true},          {"main", "link-opener", true},
        {"main", "window", false},         {"main", "opener:default", false}, {"other", "app-information", false},
        {"other", "events", false},        {"other", "link-opener", false},   {"Main", "link-opener", false},
    };
    // Grants are per exact window label: another label, or a different case, gets nothing.
    // Permissions outside the set, such as window, are refused even on main.
    for (const auto& c : cases)
        EXPECT_EQ(context->capability.grants(c.window, c.permission), c.granted) << c.window << " " << c.permission;
}

// Three numbers without leading zeros that fit in 64 bits, then an optional pre-release after "-"
// and optional build data after "+". Both are made of non-empty, dot-separated identifiers of
// letters, digits and hyphens, and any surrounding text is refused.
TEST(AppContext, VersionTextIsASemanticVersion) {
    struct Case {
        const char* text;
        std::optional<Version> version;
    } cases[] = {
        {"0.1.0", Version{0, 1, 0, "", ""}},
        {"12.0.345", Version{12, 0, 345, "", ""}},
        {"1.2.3-beta.1", Version{1, 2, 3, "beta.1", ""}},
        {"1.2.3-rc-1+build.007", Version{1, 2, 3, "rc-1", "build.007"}},
        {"1.2.3+exp.sha.5114f85", Version{1, 2, 3, "", "exp.sha.5114f85"}},
        {"18446744073709551615.0.0", Version{18446744073709551615u, 0, 0, "", ""}},
        {"18446744073709551616.0.0", std::nullopt},
        {"0.1", std::nullopt},
        {"0.1.0.0", std::nullopt},
        {"01.1.0", std::nullopt},
        {"0..0", std::nullopt},
        {"", std::nullopt},
        {"a.b.c", std::nullopt},
        {"1.2.3-", std::nullopt},
        {"1.2.3-01", std::nullopt},  // numeric pre-release identifiers have no leading zero
        {"1.2.3-a..b", std::nullopt},
        {"1.2.3+", std::nullopt},
        {"1.2.3+a+b", std::nullopt},
        {"1.2.3-a_b", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"+1.2.3", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto version = parse_version(c.text);
        ASSERT_EQ(version.has_value(), c.version.has_value()) << c.text;
        if (!version) {
            // Every failure gives the same message: "invalid version " followed by the input.
            EXPECT_EQ(version.error().to_string(), std::string("invalid version ") + c.text);
            continue;
        }
        EXPECT_EQ(*version, *c.version) << c.text;
        // Accepted text prints back unchanged, so no part is lost in parsing.
        EXPECT_EQ(version_text(*version), c.text);
    }
}

TEST(AppContext, DevelopmentUrlIsAWebServerAddress) {
    // Accepted addresses come back unchanged.
    EXPECT_EQ(parse_development_url("http://localhost:1420/"), "http://localhost:1420/");
    EXPECT_EQ(parse_development_url("https://127.0.0.1:8443/page"), "https://127.0.0.1:8443/page");
    // No scheme, a bare path, a scheme other than http or https, an empty host, an unclosed IPv6
    // bracket and a port above 65535 are all refused. Each error starts with a fixed prefix and
    // the input, followed by a reason.
    for (const char* text : {"", "localhost:1420", "/index.html", "ftp://localhost/", "http:///path", "http://[::1/",
                             "http://localhost:99999/"}) {
        const auto url = parse_development_url(text);
        ASSERT_FALSE(url) << text;
        EXPECT_TRUE(url.error().to_string().starts_with(std::string("invalid development URL ") + text + ": "))
            << url.error().to_string();
    }
}

TEST(WindowIcon, SizeFollowsTheSystemWith32BelowOne) {
    const auto png = read_file(ZARVI_SOURCE_DIR "/resources/icons/128x128@2x.png");
    // Traced through load_window_icon: 0 and -5 fall back to 32, and 1 gives a single pixel of 4
    // bytes.
    for (const auto& [reported, size] : {std::pair{0, 32}, {-5, 32}, {1, 1}, {48, 48}, {256, 256}}) {
        const auto icon = load_window_icon(png, reported);
        ASSERT_TRUE(icon) << reported;
        EXPECT_EQ(icon->width, size);
        EXPECT_EQ(icon->height, size);
        EXPECT_EQ(icon->rgba.size(), std::size_t(size * size * 4));
    }
}

TEST(WindowIcon, PixelsAreRgbaRowsTopToBottom) {
    // The corners of the icon are transparent, its middle is the opaque badge.
    const auto icon = load_window_icon(read_file(ZARVI_SOURCE_DIR "/resources/icons/128x128@2x.png"), 32);
    ASSERT_TRUE(icon);
    // Byte 3 is the alpha of the top-left pixel.
    EXPECT_EQ(icon->rgba[3], 0);
    // Pixel x=4 on row 16 of a 32-wide icon starts at byte (16*32+4)*4 = 2064.
    const std::size_t badge = (16 * 32 + 4) * 4;  // middle row, left of the letter
    EXPECT_EQ(icon->rgba[badge + 0], 0x2b);
    EXPECT_EQ(icon->rgba[badge + 1], 0x6f);
    EXPECT_EQ(icon->rgba[badge + 2], 0x8f);
    EXPECT_EQ(icon->rgba[badge + 3], 255);

    // An image without alpha is opaque.
    const auto opaque = load_window_icon(read_file(ZARVI_SOURCE_DIR "/tests/icons/rgb.png"), 4);
    ASSERT_TRUE(opaque);
    for (std::size_t i = 0; i < opaque->rgba.size(); i += 4) {
        EXPECT_EQ(opaque->rgba[i], 255);
        EXPECT_EQ(opaque->rgba[i + 1], 0);
        EXPECT_EQ(opaque->rgba[i + 3], 255);
    }
}

TEST(WindowIcon, TheListHoldsEveryCarriedSizeAndTheSystemsOwn) {
    const AssetTable& files = webkit::window_icon_files();
    struct Case {
        int reported;
        std::vector<int> sizes;
    };
    // 40 is not carried, so it is scaled from the last carried file and sorted into place. 48 is
    // carried, so nothing is added, 0 adds nothing, and 512 lands at the end.
    const Case cases[] = {
        {0, {16, 24, 32, 48, 64, 128, 256}},
        {48, {16, 24, 32, 48, 64, 128, 256}},
        {40, {16, 24, 32, 40, 48, 64, 128, 256}},
        {512, {16, 24, 32, 48, 64, 128, 256, 512}},
    };
    for (const auto& [reported, sizes] : cases) {
        const auto icons = load_window_icons(files, reported);
        std::vector<int> got;
        for (const WindowIcon& icon : icons) {
            EXPECT_EQ(icon.width, icon.height) << reported;
            EXPECT_EQ(icon.rgba.size(), std::size_t(icon.width * icon.height * 4)) << reported;
            got.push_back(icon.width);
        }
        EXPECT_EQ(got, sizes) << reported;
    }
    // No files, no icon.
    EXPECT_TRUE(load_window_icons(kNoAssets, 32).empty());
}

TEST(WindowIcon, AnUnreadableImageGivesNoIcon) {
    const std::uint8_t not_png[] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
    // Text that is not a PNG and empty input both fail in decoding and give no icon.
    EXPECT_FALSE(load_window_icon(not_png, 32));
    EXPECT_FALSE(load_window_icon({}, 32));
}

TEST(ContextThread, BuildsOnAnEightMebibyteThreadOfItsOwn) {
    std::string thread_name;
    std::size_t stack_size = 0;
    // The lambda reads the thread name and stack size from inside the build, so they describe the
    // thread the build ran on.
    const AppContext context = build_on_context_thread([&]() -> base::Result<AppContext> {
        thread_name = base::current_thread_name();
        pthread_attr_t attributes;
        // Fills attributes that describe the running thread, its stack size included.
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack_size);
        pthread_attr_destroy(&attributes);
        AppContext built;
        built.product_name = "built";
        return built;
    });
    EXPECT_EQ(context.product_name, "built");
    EXPECT_EQ(thread_name, "app-context");
    EXPECT_EQ(stack_size, kContextThreadStack);
}

TEST(ContextThreadDeathTest, AFailedBuildIsFatalOnTheContextThread) {
    EXPECT_DEATH(build_on_context_thread([]() -> base::Result<AppContext> {
                     // The message names the thread and puts the error's context before its text,
                     // joined by ": ".
                     return std::unexpected(base::Error("no icon resource").context("load icon"));
                 }),
                 "thread 'app-context' failed at .*: load icon: no icon resource");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Leaves room for what is mapped now, not for another 8 MiB stack.
void build_with_little_address_space() {
    // The first number in statm is the process's total size in pages.
    std::ifstream status("/proc/self/statm");
    std::size_t pages = 0;
    status >> pages;
    // What is mapped now plus 2 MiB leaves too little room for an 8 MiB stack, so creating the
    // thread fails.
    const rlim_t limit = pages * std::size_t(sysconf(_SC_PAGESIZE)) + 2 * 1024 * 1024;
    const rlimit address_space{limit, limit};
    // The limit binds the whole process. EXPECT_DEATH runs this in a child process, so the rest of
    // the tests keep their address space.
    setrlimit(RLIMIT_AS, &address_space);
    build_on_context_thread([]() -> base::Result<AppContext> { return AppContext{}; });
}

// Sanitizers reserve more address space than any limit this test can set.
TEST(ContextThreadDeathTest, AThreadThatCannotBeCreatedIsFatal) {
    EXPECT_DEATH(build_with_little_address_space(),
                 "unable to create thread with 8MiB stack: Resource temporarily unavailable");
}
#endif

}  // namespace
}  // namespace zarvi::shell
