#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "zarvi/base/thread.hpp"
#include "zarvi/shell/context_thread.hpp"
#include "zarvi/shell/webkit/app_config.hpp"

namespace zarvi::shell {
namespace {

using webkit::build_app_context;
using webkit::load_window_icon;
using webkit::parse_version;

const AssetTable kNoAssets({}, {});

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
    EXPECT_EQ(context->version.major, 0u);
    EXPECT_EQ(context->version.minor, 1u);
    EXPECT_EQ(context->version.patch, 0u);
    ASSERT_EQ(context->windows.size(), 1u);
    const WindowConfig& window = context->windows[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Zarvi");
    EXPECT_EQ(window.inner_size.width, 1100);
    EXPECT_EQ(window.inner_size.height, 720);
    EXPECT_EQ(window.min_inner_size.width, 720);
    EXPECT_EQ(window.min_inner_size.height, 480);
    ASSERT_TRUE(context->default_window_icon);
    EXPECT_EQ(context->default_window_icon->rgba.size(),
              std::size_t(context->default_window_icon->width) * std::size_t(context->default_window_icon->height) * 4);
    EXPECT_FALSE(context->development_url);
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
        {"main", "events", true},          {"main", "link-opener", true}, {"main", "window", false},
        {"main", "opener:default", false}, {"other", "events", false},    {"other", "link-opener", false},
        {"Main", "link-opener", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(context->capability.grants(c.window, c.permission), c.granted) << c.window << " " << c.permission;
}

TEST(AppContext, VersionText) {
    struct Case {
        const char* text;
        bool valid;
        Version version;
    } cases[] = {
        {"0.1.0", true, {0, 1, 0}}, {"12.0.345", true, {12, 0, 345}},
        {"0.1", false, {}},         {"0.1.0.0", false, {}},
        {"0.1.0-beta", false, {}},  {"01.1.0", false, {}},
        {"0..0", false, {}},        {"", false, {}},
        {"a.b.c", false, {}},
    };
    for (const auto& c : cases) {
        const auto version = parse_version(c.text);
        ASSERT_EQ(bool(version), c.valid) << c.text;
        if (!version) continue;
        EXPECT_EQ(version->major, c.version.major) << c.text;
        EXPECT_EQ(version->minor, c.version.minor) << c.text;
        EXPECT_EQ(version->patch, c.version.patch) << c.text;
    }
}

TEST(WindowIcon, SizeFollowsTheSystemWith32BelowOne) {
    const auto png = read_file(ZARVI_SOURCE_DIR "/resources/icons/128x128@2x.png");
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
    EXPECT_EQ(icon->rgba[3], 0);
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

TEST(WindowIcon, AnUnreadableImageGivesNoIcon) {
    const std::uint8_t not_png[] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
    EXPECT_FALSE(load_window_icon(not_png, 32));
    EXPECT_FALSE(load_window_icon({}, 32));
}

TEST(ContextThread, BuildsOnAnEightMebibyteThreadOfItsOwn) {
    std::string thread_name;
    std::size_t stack_size = 0;
    const AppContext context = build_on_context_thread([&]() -> base::Result<AppContext> {
        thread_name = base::current_thread_name();
        pthread_attr_t attributes;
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
                     return std::unexpected(base::Error("no icon resource").context("load icon"));
                 }),
                 "thread 'app-context' failed at .*: load icon: no icon resource");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Leaves room for what is mapped now, not for another 8 MiB stack.
void build_with_little_address_space() {
    std::ifstream status("/proc/self/statm");
    std::size_t pages = 0;
    status >> pages;
    const rlim_t limit = pages * std::size_t(sysconf(_SC_PAGESIZE)) + 2 * 1024 * 1024;
    const rlimit address_space{limit, limit};
    setrlimit(RLIMIT_AS, &address_space);
    build_on_context_thread([]() -> base::Result<AppContext> { return AppContext{}; });
}

// Sanitizers reserve more address space than any limit this test can set.
TEST(ContextThreadDeathTest, AThreadThatCannotBeCreatedIsFatal) {
    EXPECT_DEATH(build_with_little_address_space(),
                 "unable to create thread with 8MiB stack: Resource temporarily unavailable \\(os error 11\\)");
}
#endif

}  // namespace
}  // namespace zarvi::shell
